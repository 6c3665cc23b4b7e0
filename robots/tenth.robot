# A 1:10 racing car that slides: the dynamic single-track model with the values the F1TENTH
# project publishes for its car, and the scanner of scanner.robot.
chassis 500 90 240
ride 55
wheels 50 330 230
wheel_width 45 45
smoothing 1 1                 # the steering's rate limit smooths; commands go straight in

motion single_track
mass 3.74                     # kg
inertia 0.04712               # kg·m², about the vertical axis
axles 0.15875 0.17145         # m, centre of gravity to the front and to the rear axle
cg_height 0.074               # m
cornering 4.718 5.4562        # per rad, front and rear (side force per unit of load)
friction 1.0489
steer_limit 0.4189 3.2        # rad, rad/s
acceleration 9.51             # m/s², drive and brake
speed_limit 20 7.319          # m/s: top speed; above the second the motor's power limits
# Grip saturates: at small slip the published stiffness (B·C·D); the front's peak is the
# friction (D = 1), the rear's 15 % more (as a wider rear tire or a softer rear roll bar gives
# a real car), so that at the limit the front lets go first and the car slides wide rather
# than spinning. Braking hard at the limit still takes load off the rear and spins it.
tires pacejka 2.4832 1.9 1 0  3.3889 1.4 1.15 0

scanner scan at 160 0 50 fov 270 beams 1081 range 10000 noise 10
lidar top at -150 0 60 aim 0 60 roll 90 sees arch
