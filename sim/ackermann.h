// Commands in physical units, as the Ackermann drive message of the robotics middleware gives
// them: a steering angle (rad, positive to the left) and a speed (m/s), with an optional
// acceleration and steering angle velocity. The robot's speed controller turns the asked speed
// into throttle; the asked angle becomes the steering that bends its path as that angle would.
#pragma once

#include "sim/robot_description.h"
#include "sim/robot_animator.h"

/// One command in physical units.
struct Sackermann_command {
    double steering_angle = 0;          ///< rad, positive to the left
    double steering_angle_velocity = 0; ///< rad/s; 0: the angle at once
    double speed = 0;                   ///< m/s; below 0 is 0 (no reverse)
    double acceleration = 0;            ///< m/s²; 0: the speed asked at once
};

/// What the conversion carries from step to step (a robot's state: reset and saved with it).
struct Sackermann_state {
    double angle = 0;     ///< the steering angle reached, rad
    double speed = 0;     ///< the speed asked so far, m/s (ramped by the acceleration)
    double integral = 0;  ///< of the speed's error, m
    bool started = false;
};

/// What a robot can be asked.
struct Sackermann_limits {
    double steering_angle = 0; ///< rad, either way
    double speed = 0;          ///< m/s: the most it reaches at full throttle
    double acceleration = 0;   ///< m/s², at standstill
};
Sackermann_limits ackermann_limits(const Srobot_description& robot);

/// Steering and throttle (−1..1) for `c` after a step of `dt` s, the robot moving as `m` says,
/// within `limits` (the robot's `ackermann_limits`, worked out once: they take a search).
/// The speed: its feed-forward (the throttle that holds it) plus the robot file's `speed_control`
/// gains on its error, its integral held while the throttle saturates. The angle: for a sliding
/// robot its front wheels' angle over their limit; for the design's motion the steering whose
/// path bends as tan(angle) / wheelbase at the speed it drives.
void ackermann_commands(const Srobot_description& robot, const Sackermann_limits& limits, const Smotion_state& m,
                        Sackermann_state& s, const Sackermann_command& c, double dt, float& steering, float& throttle);
