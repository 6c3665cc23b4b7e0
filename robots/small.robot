# A small fast car: short, quick to turn, four single beams like the design's.
chassis 160 30 70
ride 20
wheels 18 130 100
wheel_width 18 22

drive 11000
rolling 1500
drag 0.15
cubic_drag 1.5
turn_radius 250
turn_growth 0.15
steering 0.45 0.55
smoothing 0.4 0.5

lidar right at 100 -35 10 aim 45 0
lidar left at 100 35 10 aim -45 0
lidar top at -60 0 30 aim 0 60 roll 90 sees arch
lidar front at 100 0 10 aim 0 0
