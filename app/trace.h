// The per-step trace: position, heading, motion, commands, distances, laps and wall contact,
// one CSV line per step, for plots and analysis.
#pragma once

#include "app/app.h"
#include "sim/race.h"
#include "sim/robot_shapes.h"
#include "sim/wall_contact.h"

#include <cstdio>
#include <string>

class Ctrace_writer {
public:
    Ctrace_writer() = default;
    ~Ctrace_writer();
    Ctrace_writer(const Ctrace_writer&) = delete;
    Ctrace_writer& operator=(const Ctrace_writer&) = delete;

    /// Creates the file and writes the header; false (and `error` set) when it cannot be made.
    /// A race's trace has one line per robot and step, with the robot first and its contact
    /// with other robots last.
    /// A robot other than the design's adds a column per further single beam ("NAME_mm") and
    /// one per scanner ("scan_NAME": its distances, space-separated).
    /// A run with obstacles (`obstacles`) adds the nearest obstacle's columns.
    bool open(const std::string& path, std::string& error, bool race = false, const Srobot_description* robot = nullptr,
              bool obstacles = false);
    bool is_open() const { return file_ != nullptr; }
    /// Before the first line: the robot, known once the archive is open, widens the header.
    void describe_robot(const Srobot_description& robot, bool obstacles = false);
    /// One line for the step that just ended (`obstacle`: its nearest obstacle, when the run has them).
    void write(const Crobot& robot, irr::u32 now, const Sframe_commands& commands, const Swall_reading& walls,
               const Srobot_reading& obstacle = Srobot_reading());
    /// One robot's line in a race.
    void write(int index, const Crobot& robot, irr::u32 now, const Sframe_commands& commands, const Swall_reading& walls,
               const Srobot_reading& robots, const Srobot_reading& obstacle = Srobot_reading());
    /// Flushes and closes; false when something could not be written.
    /// False, with the reason in `error`, when what was written did not all reach the file.
    bool close(std::string& error);

    static const char* const header;
    static const char* const race_header;

private:
    /// The described robot's further sensors, after the line's other fields.
    void write_sensors(const Crobot& robot);
    /// The nearest obstacle's fields, when the run has obstacles.
    void write_obstacle(const Srobot_reading& obstacle);

    std::FILE* file_ = nullptr;
    bool sensors_ = false;
    bool race_ = false;
    bool obstacles_ = false;
    std::string extra_;
};

/// A wall-contact measurer for the assembled robot of `app` (chassis, wheels, lidar housings)
/// against the elements robots touch; measures nothing when there are none. Any robot's:
/// `robot_wall_contact` of sim/race.h.
Cwall_contact robot_wall_contact(const Capp& app);
