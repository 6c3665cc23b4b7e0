// The autopilot link's messages: newline-delimited JSON over TCP. The simulator listens, the
// autopilot connects; each step the simulator sends an observation and takes the command back
// where the built-in autopilot's `control` would stand. This file reads and writes the lines.
#pragma once

#include "sim/ackermann.h"
#include "sim/autopilot.h"
#include "sim/episodes.h"
#include "sim/robot_description.h"
#include "world/centre_line.h"

#include <cstdint>
#include <string>
#include <vector>

class Crobot;

constexpr int pilot_protocol_version = 1;
/// Longest line either side may send, newline included; longer ones are refused unread.
constexpr std::size_t pilot_max_line = 65536;

enum class Epilot_message { HELLO, COMMAND, RESET, CLOSE, SAVE, RESTORE };

/// Saved states a run keeps; a save beyond them lets the oldest go.
constexpr std::size_t pilot_saved_states = 64;

/// One message from the autopilot.
struct Spilot_message {
    Epilot_message kind = Epilot_message::COMMAND;
    std::string name;        ///< HELLO: the autopilot's name
    irr::f32 steering = 0;   ///< COMMAND: limited to -1..1
    irr::f32 throttle = 0;
    bool limited = false;    ///< COMMAND: a value lay outside -1..1
    bool has_step = false;   ///< COMMAND: `step` was given
    long long step = -1;     ///< COMMAND: the observation it answers; -1 for a step no observation has
    bool batch = false;      ///< HELLO: takes every linked robot at once (one message per step)...
    bool binary = false;     ///< ...its observations in the binary form
    bool asks_robot = false; ///< HELLO: asks for a robot in a race...
    long long robot = -1;    ///< ...this one (within -1000000..1000000; it may name none)
    bool ackermann = false;  ///< HELLO: "command":"ackermann": it commands in physical units
    bool physical = false;   ///< COMMAND: a steering angle and a speed (`drive`), not steering and throttle
    Sackermann_command drive;
    bool has_seed = false;   ///< RESET: the robot's noise starts as a run alone with...
    std::uint64_t seed = 0;  ///< ...this seed
    long long state = -1;    ///< RESTORE: the saved state asked for
};

/// Parses one line (without its newline). False with a one-line reason for anything that is
/// not a well-formed message: bad JSON, an unknown type, a missing, non-numeric or infinite field.
bool parse_pilot_message(const std::string& line, Spilot_message& out, std::string& error);

/// What the simulator tells the autopilot each step besides the autopilot input.
struct Spilot_extra {
    irr::u32 laps = 0;
    irr::f32 last_lap = 0; ///< s, 0 before the first lap
    irr::f32 best_lap = 0; ///< s, 0 before the first lap
    int contact = -1;      ///< 1 touching a wall, 0 not, -1 not measured (the window)
    irr::f32 clearance = -1; ///< mm; -1 beyond the measuring range or not measured
    /// In a race only (otherwise left out of the observation): touching another robot (-1 not
    /// measured yet), the gap to the nearest one (-1 beyond the range or not measured), which
    /// one (-1 none), and the position now.
    bool race = false;
    int robot_contact = -1;
    irr::f32 robot_clearance = -1;
    int nearest_robot = -1;
    int position = 0;
    /// A robot other than the design's: its single beams by name and its scans join the
    /// observation.
    const Crobot* robot = nullptr;
    /// On a track with a centre line (its length in mm, else 0): how far along it the robot
    /// stood after the previous step (mm; -1 not measured yet).
    double track_length = 0;
    double progress = -1;
    /// On a track with a race line (its length in mm, else 0): the robot's distance along it
    /// (mm; -1 not measured yet) and to its left (mm) after the previous step.
    double race_length = 0;
    double race_distance = -1, race_offset = 0;
    /// On a track with obstacles (or drawn for episodes): touching one (-1 not measured), the
    /// gap to the nearest (-1 beyond the range or not measured) and which one (-1 none).
    bool obstacles = false;
    int obstacle_contact = -1;
    irr::f32 obstacle_clearance = -1;
    int nearest_obstacle = -1;
    /// A randomised run's: what draws the episodes, and what the robot's episode drew (in its
    /// start observation: the JSON form's "drawn", the binary form's "drawn." arrays).
    const Srandomisation* randomised = nullptr;
    const Sepisode* drawn = nullptr;
};

/// One robot of a race's field, as the race message lists it.
struct Spilot_field_entry {
    int robot;
    std::string name;
    std::string driver; ///< "link" or "built-in"
};

/// The observation line (with its newline) for step `step`.
std::string pilot_observation_line(long long step, const Sautopilot_input& in, const Spilot_extra& extra);
/// The simulator's opening line; `step_ms` 0 when steps follow the wall clock (the window).
/// In a race (`robots` above 1) it also says how many robots there are.
/// On a track with a centre line, `track_length_mm` (else 0) joins it as `track_length_m`; on
/// one with a race line, `race_line` (its points every `race_line_spacing_m`, at most
/// `race_line_points`).
std::string pilot_hello_line(const char* program, unsigned step_ms, int robots = 1,
                             const Srobot_description* robot = nullptr, double track_length_mm = 0,
                             const Ccentre_line* race_line = nullptr);
/// The race line in the hello: resampled so that the hello stays well within a line.
constexpr double race_line_spacing_m = 0.5;
constexpr std::size_t race_line_points = 1500;
/// {"type":"race","robot":R,"field":[...]} and a newline: which robot the client drives.
std::string pilot_race_line(int robot, const std::vector<Spilot_field_entry>& field);
/// {"type":"error","message":...} and a newline.
std::string pilot_error_line(const std::string& message);
/// {"type":"end","reason":...} and a newline.
std::string pilot_end_line(const std::string& reason);
/// {"type":"saved","state":N} and a newline.
std::string pilot_saved_line(long long state);
/// The answer to a hello with "command":"ackermann": what the robot can be asked,
/// {"type":"ackermann","max_steering_angle":…,"max_speed":…,"max_acceleration":…}.
std::string pilot_ackermann_line(const Sackermann_limits& limits);

/// A batch client's answer to one batch observation: a command per robot, and the robots to
/// put back at the start.
struct Sbatch_commands {
    bool has_step = false;            ///< `step` was given
    long long step = -1;              ///< the observation answered; -1 for one no observation has
    std::vector<irr::f32> steering;   ///< per robot, limited to -1..1
    std::vector<irr::f32> throttle;
    std::vector<bool> usable;         ///< per robot: its command could be read
    std::vector<int> resets;          ///< robot indices, each once, in the order given
    std::vector<bool> seeded;         ///< per reset: a seed was given...
    std::vector<std::uint64_t> seeds; ///< ...this one
    bool close = false;               ///< the client is done
    bool save = false;                ///< the client asks to save the run's state...
    bool restore = false;             ///< ...or to go back to a saved one:
    long long state = -1;             ///< this one
    bool limited = false;             ///< a value lay outside -1..1
    bool physical = false;            ///< commands in physical units: `ackermann`, per robot
    std::vector<Sackermann_command> ackermann;
};

/// Parses a batch client's line for `robots` robots. False, with a one-line reason, when the
/// line cannot be used at all (bad JSON, another type, arrays of the wrong length); otherwise
/// true, with a line in `notices` for each robot whose command or reset could not be used
/// (the others' are).
/// A client of commands in physical units (`physical`, its hello's "command":"ackermann") gives
/// `steering_angle` and `speed` arrays (optionally `acceleration` and `steering_angle_velocity`),
/// or "actions" of a float32 steering angle and speed per robot.
bool parse_batch_commands(const std::string& line, std::size_t robots, Sbatch_commands& out, std::string& error,
                          std::vector<std::string>& notices, bool physical = false);
/// The batch observation line (with its newline) for observation `step`: every field an array
/// over the robots.
std::string pilot_batch_observation_line(long long step, irr::u32 time_ms, const std::vector<Sautopilot_input>& in,
                                         const std::vector<Spilot_extra>& extra);

/// One array of a batch observation's binary form: `per_robot` values of `type` (numpy's
/// name: "|u1", "|i1", "<u4", "<f4") for each robot, robot after robot.
struct Sbatch_field {
    std::string name; ///< as in the JSON line; a robot of its own's "beams.NAME", "scans.NAME"
    const char* type;
    std::size_t per_robot;
};
/// The arrays of a batch observation in their order, for a batch of `robot` (null: the
/// design's) on a track with a centre line (`progress`) or without.
std::vector<Sbatch_field> pilot_batch_fields(const Srobot_description* robot, bool progress, bool race_line = false,
                                             bool obstacles = false, const Srandomisation* randomised = nullptr);
/// {"type":"batch","robots":N} and a newline; with `binary` fields, the binary form's layout too.
std::string pilot_batch_line(int robots, const std::vector<Sbatch_field>* binary = nullptr);
/// The binary form of observation `step`: the line {"type":"observations","step":K,"time_ms":T,
/// "bytes":B} and B bytes after it, the arrays of `pilot_batch_fields` in order, little-endian,
/// null values as NaN and a contact not measured as -1.
std::string pilot_batch_observation_frame(long long step, irr::u32 time_ms, const std::vector<Sautopilot_input>& in,
                                          const std::vector<Spilot_extra>& extra);
