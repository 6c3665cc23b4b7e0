# The design's robot: what an archive without a robot description drives.
chassis 230 36 90          # length, height, width
ride 25                    # the chassis' centre above the ground
wheels 24 200 140          # radius, wheelbase, track (wheel centre to wheel centre)
wheel_width 25 40          # front, rear

drive 8000                 # mm/s² per unit of throttle
rolling 1500               # mm/s², always against the motion
drag 0.2                   # 1/s, while driving
cubic_drag 2               # mm/s² per (m/s)³
turn_radius 350            # mm, full steering at standstill
turn_growth 0.2            # mm of radius per mm/s of speed
steering 0.45 0.55         # shares of the command and of its cube
smoothing 0.33 0.4         # per frame: commands into the motion, steering into the front wheels

# Four single beams, in the order they are mounted.
lidar right at 160 -50 10 aim 45 0
lidar left at 160 50 10 aim -45 0
lidar top at -90 0 36 aim 0 60 roll 90 sees arch
lidar front at 160 0 10 aim 0 0
