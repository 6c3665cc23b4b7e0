// A robot described in a small text file: chassis, wheels, the motion model's constants and
// the range sensors. Without a file the robot is the design's, value for value.
#pragma once

#include "sim/single_track.h"

#include <string>
#include <vector>

/// What a sensor's beams can hit.
enum Esees : unsigned { SEES_WALLS = 1, SEES_ARCH = 2, SEES_ROBOTS = 4 };

/// A single-beam lidar. Mounts are in the robot's frame: forward, to the right, up (mm) from
/// the chassis' centre; yaw to the right and pitch up (degrees); roll turns the housing only.
struct Sbeam_description {
    std::string name;
    double forward = 0, right = 0, up = 0;
    double yaw = 0, pitch = 0, roll = 0;
    double range = 6000; ///< mm
    double noise = 50;   ///< standard deviation, mm
    unsigned sees = SEES_WALLS | SEES_ROBOTS;
    int line = 0;
};

/// A planar scanning lidar: `beams` level beams over `fov` degrees, the first on the left.
struct Sscanner_description {
    std::string name;
    double forward = 0, right = 0, up = 0;
    double yaw = 0;       ///< the middle of the field, to the right
    double fov = 270;     ///< degrees, above 0 and at most 360
    int beams = 1081;
    double range = 10000; ///< mm
    double noise = 10;    ///< standard deviation, mm
    unsigned sees = SEES_WALLS | SEES_ROBOTS;
    int every = 1;        ///< steps between scans; the readings hold in between
    int line = 0;

    /// Yaw of beam `i` to the right of straight ahead, degrees. A full turn does not repeat
    /// its first beam.
    double beam_yaw(int i) const;
};

/// A camera: a picture of what lies ahead of its mount, every `every` steps. No housing: it
/// touches nothing and no beam sees it.
struct Scamera_description {
    std::string name;
    double forward = 0, right = 0, up = 0;
    double yaw = 0, pitch = 0; ///< degrees, to the right and up
    double fov = 90;           ///< horizontal field of view, degrees
    int width = 160, height = 120;
    int every = 1;             ///< steps between pictures
    int line = 0;
};

/// The car's own odometry: its pose and velocities, measured without a ray. Its noise, each a
/// standard deviation (none by default): position (m), yaw (rad), velocity (m/s), yaw rate
/// (rad/s), acceleration (m/s²).
struct Sodometry_description {
    std::string name;
    double noise[5] = {0, 0, 0, 0, 0};
    int line = 0;
};

/// The motion model's constants (units as the model uses them).
struct Smotion_constants {
    float drive = 8000;       ///< mm/s^2 per unit of throttle
    float rolling = 1500;     ///< mm/s^2, always against the motion (it also holds a stopped robot)
    float drag = 0.2f;        ///< 1/s, linear drag while driving
    float cubic_drag = 2;     ///< mm/s^2 per (m/s)^3
    float turn_radius = 350;  ///< mm, full steering at standstill
    float turn_growth = 0.2f; ///< s: radius added per mm/s of speed
    float steer_linear = 0.45f, steer_cubic = 0.55f; ///< shares of the steering command and its cube
    float command_gain = 0.33f; ///< per frame, commands into the motion model
    float wheel_gain = 0.4f;    ///< per frame, steering into the front wheels' angle
};

struct Srobot_description {
    std::string name = "design";  ///< the file's stem; "design" for the design's robot
    double length = 230, height = 36, width = 90; ///< chassis box, mm
    double ride = 25;             ///< the chassis' centre above the ground, mm
    double wheel_radius = 24;
    double front_wheel_width = 25, rear_wheel_width = 40;
    double wheelbase = 200, track = 140; ///< axle to axle; wheel centre to wheel centre
    Smotion_constants motion;
    std::string motion_kind = "design"; ///< `motion WORD`: the design's model or another (`motion_kinds`)
    Ssingle_track_constants single_track; ///< `motion single_track`'s values
    std::vector<Sbeam_description> beams;
    std::vector<Sscanner_description> scanners;
    std::vector<Scamera_description> cameras;
    std::vector<Sodometry_description> odometers;
    /// `contact RESTITUTION FRICTION`: with --contact push, the share of the speed into a wall
    /// turned back out of it, and the share of the speed along it lost.
    double restitution = 0.2, friction = 0.3;
    /// `speed_control KP KI`: commands in physical units turn an asked speed into throttle by
    /// throttle = feed-forward + KP·error + KI·∫error (per m/s and per m of error).
    double speed_kp = 2.0, speed_ki = 0.3;
    /// `readings after_move`: the sensors measure from where the step's move left the robot
    /// (the default, before_move, is the design's: from where it stood before).
    bool readings_after_move = false;
    /// Sensors whose line says `trace off`: the trace has no column of theirs; `trace compact`:
    /// their readings in it in whole units (a scan's millimetres).
    std::vector<std::string> untraced, compact;
    bool design = true; ///< exactly the design's robot (the default, or its file)

    /// The beam named `name`, or null.
    const Sbeam_description* beam(const std::string& name) const;
    /// The built-in autopilot reads the left and right beams, or the scanner's same directions.
    bool drivable_by_builtin() const;
    int beam_count() const; ///< single beams plus every scanner's beams
};

namespace robot_limits {
constexpr int max_sensors = 64;
constexpr int max_beams = 4096;
constexpr double size = 5000;     ///< chassis sides, wheelbase, track, mm
constexpr double range = 100000;  ///< a sensor's range, mm
constexpr int max_cameras = 8;
constexpr int max_picture_width = 1280, max_picture_height = 720;
} // namespace robot_limits

/// The design's robot.
Srobot_description design_robot();

/// Reads a description. False with "NAME, line N: reason" for the first problem.
bool parse_robot_description(const std::string& text, const std::string& name, Srobot_description& out,
                             std::string& error);
/// Reads the file at `path` (at most 1 MB); errors name the file.
bool load_robot_description(const std::string& path, Srobot_description& out, std::string& error);

/// The housing every single beam sits in, and the scanners' (length, height, width), mm.
constexpr double beam_housing[3] = {21, 35, 18.5};
constexpr double scanner_housing[3] = {40, 40, 40};
/// A camera has no housing; it may stand out of the robot up to this box's diagonal (208 mm),
/// as high as the window's on-board view rides.
constexpr double camera_reach[3] = {120, 120, 120};
