#include "app/trace.h"

#include "sim/lidar_animator.h"
#include "sim/robot_animator.h"
#include "world/bvh_selector.h"

#include <cerrno>
#include <cstring>

using namespace irr;

const char* const Ctrace_writer::header = "time_ms,x_mm,z_mm,heading_deg,speed_mm_s,yaw_rate_rad_s,steering,throttle,"
                                          "left_mm,right_mm,front_mm,top_mm,laps,contact,clearance_mm\n";

Ctrace_writer::~Ctrace_writer() { close(); }

bool Ctrace_writer::open(const std::string& path, std::string& error)
{
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
        error = std::strerror(errno);
        return false;
    }
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
    std::fputs(header, file_);
    return true;
}

void Ctrace_writer::write(const Capp& app, u32 now, const Sframe_commands& c, const Swall_reading& w)
{
    if (!file_)
        return;
    const core::vector3df p = app.robot_node->getAbsolutePosition();
    const Crobot_animator& r = *app.robot_animator;
    char line[512];
    int n = std::snprintf(line, sizeof line, "%u,%.1f,%.1f,%.3f,%.1f,%.5f,%.6f,%.6f,%.1f,%.1f,%.1f,%.1f,%u,%d,", now,
                          static_cast<double>(p.X), static_cast<double>(p.Z),
                          static_cast<double>(app.robot_node->getRotation().Y), static_cast<double>(r.speed),
                          static_cast<double>(r.yaw_rate), static_cast<double>(c.steering),
                          static_cast<double>(c.throttle), static_cast<double>(app.lidar_left->distance),
                          static_cast<double>(app.lidar_right->distance), static_cast<double>(app.lidar_front->distance),
                          static_cast<double>(app.lidar_top->distance), app.lap_times.size(), w.contact ? 1 : 0);
    if (n < 0 || n >= static_cast<int>(sizeof line) - 32)
        return;
    // No wall within the measuring range leaves the field empty.
    if (w.clearance < Cwall_contact::beyond_range)
        n += std::snprintf(line + n, sizeof line - n, "%.1f", static_cast<double>(w.clearance));
    line[n++] = '\n';
    std::fwrite(line, 1, static_cast<size_t>(n), file_);
}

bool Ctrace_writer::close()
{
    if (!file_)
        return true;
    const bool ok = std::fflush(file_) == 0 && !std::ferror(file_);
    std::fclose(file_);
    file_ = nullptr;
    return ok;
}

Cwall_contact robot_wall_contact(const Crobot& robot, const scene::IMeshSceneNode* border_node)
{
    const CBVHTriangleSelector* border =
        border_node ? dynamic_cast<const CBVHTriangleSelector*>(border_node->getTriangleSelector()) : nullptr;
    Cwall_contact walls(border);
    const scene::ISceneNode* parts[9];
    const int n = robot.parts(parts);
    for (int i = 0; i < n; ++i)
        walls.add_part(parts[i]);
    return walls;
}

Cwall_contact robot_wall_contact(const Capp& app) { return robot_wall_contact(app, app.border_node); }
