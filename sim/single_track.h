// The dynamic single-track ("bicycle") model with tire slip, a robot file's `motion
// single_track`: the car can slide. Values in SI units, as vehicle data gives them.
#pragma once

/// One axle's tires in the Pacejka "magic formula": the side force per unit of load is
/// friction · D · sin(C · atan(B·α − E·(B·α − atan(B·α)))) at slip angle α (rad).
struct Spacejka {
    double b = 0, c = 0, d = 0, e = 0;
};

struct Ssingle_track_constants {
    double mass = 3.74;             ///< kg
    double inertia = 0.04712;       ///< yaw inertia about the centre of gravity, kg·m²
    double front = 0.15875;         ///< centre of gravity to the front axle, m
    double rear = 0.17145;          ///< centre of gravity to the rear axle, m
    double cg_height = 0.074;       ///< m
    double cornering_front = 4.718; ///< side force per unit of load per rad of slip
    double cornering_rear = 5.4562;
    double friction = 1.0489;
    double steer_max = 0.4189;      ///< rad, either way
    double steer_rate = 3.2;        ///< rad/s
    double accel_max = 9.51;        ///< m/s², the most the throttle or the brake gives
    double top_speed = 20;          ///< m/s: no drive at or above it
    double power_speed = 7.319;     ///< m/s: above it the drive falls as power_speed / v
    double rolling = 0;             ///< m/s², against the motion while it moves
    double drag = 0;                ///< 1/s, times the speed, against the motion
    double blend_low = 0.5;         ///< m/s: the kinematic model below, the dynamic one above blend_high
    double blend_high = 1.0;
    bool pacejka = false;           ///< else linear tires
    Spacejka tire_front, tire_rear;
};

/// What the model carries from step to step beyond speed and pose.
struct Ssingle_track_state {
    double speed = 0;       ///< m/s, never negative
    double steer_angle = 0; ///< rad, positive to the right
    double yaw_rate = 0;    ///< rad/s, positive turning right: the dynamic model's
    double slip = 0;        ///< rad, side-slip angle: the velocity's angle to the right of the heading
};

/// The commands of one step: throttle and steering, −1 to 1 (positive drives, turns right).
struct Ssingle_track_commands {
    double throttle = 0, steering = 0;
};

/// The ground pose: x and z in mm, heading h in degrees as the design's robot has it
/// (it travels along (−cos h, −sin h); turning right lowers h).
struct Sground_pose {
    double x = 0, z = 0, heading = 0;
};

/// What a step reports: the yaw rate and slip the pose moved by (the blend of both models),
/// the acceleration at its start.
struct Ssingle_track_report {
    double yaw_rate = 0, slip = 0, acceleration = 0;
};

namespace single_track {
constexpr double g = 9.81; ///< m/s²
/// Per step of dt s: the steering angle moves toward `steering · steer_max` at most
/// steer_rate · dt; speed, yaw rate and slip are integrated by fourth-order Runge–Kutta in
/// equal sub-steps no longer than 20 ms, nor than 1.5 over the model's fastest rate.
Ssingle_track_report step(const Ssingle_track_constants& k, Ssingle_track_state& s, Sground_pose& pose,
                          const Ssingle_track_commands& u, double dt);
/// The longitudinal acceleration (m/s²) throttle `throttle` gives at speed v.
double acceleration(const Ssingle_track_constants& k, double throttle, double v);
/// The share of the dynamic model at speed v: 0 below blend_low, 1 above blend_high, linear between.
double dynamic_share(const Ssingle_track_constants& k, double v);
/// Side force per unit of load (before friction) at slip angle `alpha` of one axle.
double tire(const Ssingle_track_constants& k, bool front, double alpha);
/// The sub-steps a step of dt s at speed v takes (at most `most_sub_steps`).
int sub_steps(const Ssingle_track_constants& k, double v, double dt);
constexpr int most_sub_steps = 1000;
/// The model's fastest rate (per second) at its stiffest, the lowest speed the dynamic model
/// works at; a step longer than `most_sub_steps` stable sub-steps at this rate would be
/// integrated unstably.
double stiffest_rate(const Ssingle_track_constants& k);
double longest_stable_step(const Ssingle_track_constants& k);
} // namespace single_track
