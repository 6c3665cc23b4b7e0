// Reads a trace back (a run's, a race's, a described robot's with its further sensors), for
// replays. Every line is checked; nothing read is trusted for a size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// One robot's recorded step, as its trace line says.
struct Strace_step {
    std::uint32_t time_ms = 0;
    float x = 0, z = 0, heading = 0, speed = 0, yaw_rate = 0, steering = 0, throttle = 0;
    float left = 0, right = 0, front = 0, top = 0; ///< 0: nothing within range (noise may read below 0)
    unsigned laps = 0;
    bool contact = false;
    float clearance = -1; ///< -1: no wall within the measuring range
    bool robot_contact = false;
    bool obstacle_contact = false;   ///< a run with obstacles' (`Strace::obstacles`)
    float obstacle_clearance = -1;   ///< -1: none within the measuring range
    int nearest_obstacle = -1;
    float slip = 0, steer_angle = 0; ///< degrees, a sliding robot's (`Strace::slides`)
};

struct Strace_robot {
    int robot = 0; ///< its index in the run (0 outside a race)
    std::vector<Strace_step> steps;
    /// Per step, `Strace::sensor_count()` values: each further sensor's, in the header's order.
    std::vector<float> sensors;
};

/// How a kind of sensor's column is named in a header: prefix + the sensor's name + suffix,
/// holding one reading or many (separated by spaces). A header lists its kinds in their order.
struct Strace_column_form {
    std::string kind; ///< the kind's word in a robot file
    std::string prefix, suffix;
    bool single = true;
};

/// A further sensor's column.
struct Strace_sensor {
    std::string name;
    std::size_t form;     ///< in the forms the trace was read with
    std::size_t size = 1; ///< its readings (many: from the first line)
};

struct Strace {
    bool race = false;
    bool obstacles = false; ///< the nearest obstacle's columns are there
    bool slides = false; ///< the side-slip and steering angle columns are there
    std::vector<Strace_sensor> sensors; ///< a described robot's further sensors
    std::vector<Strace_robot> robots;  ///< by robot index
    std::size_t sensor_count() const;
};

namespace trace_limits {
constexpr std::size_t max_line = 1 << 20;   ///< bytes of one line
constexpr int max_robot = 255;              ///< the highest robot index of a run
constexpr double max_coordinate = 1e9;      ///< mm, and mm/s for the speed
} // namespace trace_limits

/// Parses a trace's text, its further columns in `forms`; `name` starts each message. False
/// with one line in `error` ("NAME, line N: reason") for anything that is not a whole trace.
bool parse_trace(const std::string& text, const std::string& name, const std::vector<Strace_column_form>& forms,
                 Strace& out, std::string& error);
/// Reads the file at `path` and parses it.
bool read_trace(const std::string& path, const std::vector<Strace_column_form>& forms, Strace& out,
                std::string& error);
