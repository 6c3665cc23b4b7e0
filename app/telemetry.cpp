// One CSV line per frame: laps, time, motion, commands and the four lidar distances.
#include "app/app.h"

#include "sim/lidar_animator.h"
#include "sim/robot_animator.h"

#include <cstdio>

using namespace irr;

namespace {

void append_fixed(core::stringc& line, f32 value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%0.6f;", static_cast<double>(value));
    line += buffer;
}

} // namespace

void Capp::write_telemetry(u32 now, f32 steering_command, f32 throttle_command)
{
    // A file that could not be created at start-up switched telemetry off.
    if (!telemetry_file)
        return;
    char buffer[32];
    core::stringc line;
    std::snprintf(buffer, sizeof buffer, "%u;%u;", lap_times.size(), now);
    line += buffer;
    append_fixed(line, robot_animator->speed / 1000.0f);
    append_fixed(line, robot_animator->acceleration / 1000.0f);
    append_fixed(line, (robot_animator->yaw_rate * robot_animator->speed) / 1000.0f);
    append_fixed(line, throttle_command);
    append_fixed(line, steering_command);
    append_fixed(line, lidar_left->distance / 10.0f);
    append_fixed(line, lidar_right->distance / 10.0f);
    append_fixed(line, lidar_front->distance / 10.0f);
    append_fixed(line, lidar_top->distance / 10.0f);
    line += "\r\n";
    telemetry_file->write(line.c_str(), line.size());
}
