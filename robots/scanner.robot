# A larger car with a planar scanner over 270 degrees and no single beams.
chassis 420 80 190
ride 60
wheels 50 320 220
wheel_width 40 40

drive 6000
rolling 1200
drag 0.25
cubic_drag 2
turn_radius 600
turn_growth 0.15
steering 0.45 0.55
smoothing 0.33 0.4

scanner scan at 160 0 50 fov 270 beams 1081 range 10000 noise 10
lidar top at -150 0 60 aim 0 60 roll 90 sees arch
