/*
 * Writes a CSV trace with one line per call, in columns that must match a header written
 * beforehand. Opening a file puts down the fixed header, and describing a robot replaces it with a
 * wider one. Each write then appends the shared fields, the obstacle fields and the motion and
 * sensor values, in the order the header was built. Two flags set while the header is widened
 * decide which optional fields a line carries, so the robot must be described before the first
 * line goes out.
 */
#include "app/trace.h"

#include "base/trace_format.h"
#include "sim/lidar_animator.h"
#include "sim/motion_kind.h"
#include "sim/robot_animator.h"
#include "sim/scan_animator.h"
#include "world/bvh_selector.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

using namespace irr;

const char* const Ctrace_writer::header = trace_format::header;
const char* const Ctrace_writer::race_header = trace_format::race_header;

// A failure found here is dropped, so a caller that needs to know whether the trace is complete
// calls `close` itself first.
Ctrace_writer::~Ctrace_writer()
{
    std::string ignored;
    close(ignored);
}

bool Ctrace_writer::open(const std::string& path, std::string& error, bool race, const Srobot_description* robot,
                         bool obstacles)
{
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
        error = std::strerror(errno);
        return false;
    }
    // A 1 MiB buffer, set before any output because `setvbuf` has to come ahead of other
    // operations on the stream.
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
    race_ = race;
    // Cleared so that `describe_robot`, which returns early once this is set, can widen the header
    // of the new file.
    sensors_ = false;
    std::fputs(race ? race_header : header, file_);
    if (robot)
        describe_robot(*robot, obstacles);
    return true;
}

// Works once per open file. The wider header begins with the same text as the narrow one, so
// rewinding and writing again covers the old header completely.
void Ctrace_writer::describe_robot(const Srobot_description& robot, bool obstacles)
{
    if (!file_ || sensors_)
        return;
    // Only the header is written yet: it is written again, wider.
    std::rewind(file_);
    std::string head = race_ ? race_header : header;
    // Takes off the line end, which is put back after the added columns.
    head.pop_back();
    obstacles_ = obstacles;
    if (obstacles)
        for (const char* column : trace_format::obstacle_columns)
            head += std::string(",") + column;
    if (const Smotion_kind* kind = motion_kind(robot.motion_kind))
        for (const char* column : kind->columns)
            head += std::string(",") + column;
    // The sensors passed over here have to be those `write_sensors` skips, in the same order, or
    // values land under the wrong names.
    for (const Sdescribed_sensor& s : described_sensors(robot))
        if (!s.common && std::find(robot.untraced.begin(), robot.untraced.end(), s.name) == robot.untraced.end())
            head += std::string(",") + s.kind->column_prefix + s.name + s.kind->column_suffix;
    head += "\n";
    std::fputs(head.c_str(), file_);
    sensors_ = true;
}

void Ctrace_writer::write_sensors(const Crobot& robot)
{
    if (!sensors_)
        return;
    extra_.clear();
    char number[32];
    if (const Smotion_kind* kind = robot.robot_animator->kind; kind && kind->column_values) {
        // Room for eight values, the most a motion kind may fill in; one it leaves unset is
        // written as 0.0000.
        double values[8] = {};
        kind->column_values(robot.state.motion, values);
        for (size_t i = 0; i < kind->columns.size() && i < 8; ++i) {
            std::snprintf(number, sizeof number, ",%.4f", values[i]);
            extra_ += number;
        }
    }
    for (const Csensor* s : robot.sensors) {
        if (s == robot.lidar_left || s == robot.lidar_right || s == robot.lidar_front || s == robot.lidar_top)
            continue; // columns of their own
        const std::vector<std::string>& untraced = robot.description().untraced;
        if (std::find(untraced.begin(), untraced.end(), s->name()) != untraced.end())
            continue; // its line says `trace off`
        // The comma comes before the readings, so a sensor without readings still keeps its place
        // as an empty field. Several readings share one field, parted by spaces, as in `,1.5 2.0
        // 2.5`.
        extra_ += ',';
        const std::vector<std::string>& compact = robot.description().compact;
        const int decimals = std::find(compact.begin(), compact.end(), s->name()) != compact.end() ? 0 : s->kind().decimals;
        for (size_t i = 0; i < s->size(); ++i) {
            std::snprintf(number, sizeof number, i ? " %.*f" : "%.*f", decimals, static_cast<double>(s->readings()[i]));
            extra_ += number;
        }
    }
    std::fwrite(extra_.data(), 1, extra_.size(), file_);
}

namespace {

// A robot without one of the design's four beams reads 0 there, as for nothing within range.
double reading(const Clidar_animator* l) { return l ? static_cast<double>(l->distance) : 0.0; }

// The columns both traces share, from the time to the clearance; returns the length or -1.
int common_fields(char* line, size_t size, const Crobot& robot, u32 now, const Sframe_commands& c, const Swall_reading& w)
{
    const core::vector3df p = robot.robot_node->getAbsolutePosition();
    const Crobot_animator& r = *robot.robot_animator;
    int n = std::snprintf(line, size, "%u,%.1f,%.1f,%.3f,%.1f,%.5f,%.6f,%.6f,%.1f,%.1f,%.1f,%.1f,%u,%d,", now,
                          static_cast<double>(p.X), static_cast<double>(p.Z),
                          static_cast<double>(robot.robot_node->getRotation().Y), static_cast<double>(r.speed),
                          static_cast<double>(r.yaw_rate), static_cast<double>(c.steering),
                          static_cast<double>(c.throttle), reading(robot.lidar_left), reading(robot.lidar_right),
                          reading(robot.lidar_front), reading(robot.lidar_top), robot.lap_times.size(), w.contact ? 1 : 0);
    // Keeps 64 bytes free for the clearance: with a 512-byte line, 448 characters or more give -1
    // and the caller writes nothing for that step.
    if (n < 0 || n >= static_cast<int>(size) - 64)
        return -1;
    // No wall within the measuring range leaves the field empty.
    if (w.clearance < Cwall_contact::beyond_range)
        n += std::snprintf(line + n, size - n, "%.1f", static_cast<double>(w.clearance));
    return n;
}

} // namespace

namespace {

// ",contact,clearance,nearest" of the nearest robot or obstacle into `line` (room for 64):
// the gap empty beyond the range, the index empty when none is near. Returns the length.
int nearest_fields(char* line, const Srobot_reading& r)
{
    // Contact with a gap of 12.5 to index 2 gives `,1,12.5,2`; nothing near gives `,0,,`.
    int n = std::snprintf(line, 64, ",%d,", r.contact ? 1 : 0);
    if (r.clearance < Cwall_contact::beyond_range)
        n += std::snprintf(line + n, 64 - static_cast<size_t>(n), "%.1f", static_cast<double>(r.clearance));
    line[n++] = ',';
    if (r.nearest >= 0)
        n += std::snprintf(line + n, 64 - static_cast<size_t>(n), "%d", r.nearest);
    return n;
}

} // namespace

void Ctrace_writer::write_obstacle(const Srobot_reading& o)
{
    if (!obstacles_)
        return;
    char line[64];
    std::fwrite(line, 1, static_cast<size_t>(nearest_fields(line, o)), file_);
}

void Ctrace_writer::write(const Crobot& robot, u32 now, const Sframe_commands& c, const Swall_reading& w,
                          const Srobot_reading& obstacle)
{
    if (!file_)
        return;
    char line[512];
    int n = common_fields(line, sizeof line, robot, now, c, w);
    if (n < 0)
        return;
    std::fwrite(line, 1, static_cast<size_t>(n), file_);
    write_obstacle(obstacle);
    write_sensors(robot);
    std::fputc('\n', file_);
}

void Ctrace_writer::write(int index, const Crobot& robot, u32 now, const Sframe_commands& c, const Swall_reading& w,
                          const Srobot_reading& robots, const Srobot_reading& obstacle)
{
    if (!file_)
        return;
    char line[600];
    int n = std::snprintf(line, 16, "%d,", index);
    // The 80 bytes held back leave room for the up to 64 that `nearest_fields` appends.
    const int m = common_fields(line + n, sizeof line - 80 - n, robot, now, c, w);
    if (m < 0)
        return;
    n += m;
    n += nearest_fields(line + n, robots);
    std::fwrite(line, 1, static_cast<size_t>(n), file_);
    write_obstacle(obstacle);
    write_sensors(robot);
    std::fputc('\n', file_);
}

bool Ctrace_writer::close(std::string& error)
{
    if (!file_)
        return true;
    errno = 0;
    bool ok = std::fflush(file_) == 0 && !std::ferror(file_);
    // Saved before `fclose` can overwrite it.
    const int flushed = errno;
    // `fclose` stands first in the condition so that the file is closed even when the flush
    // failed.
    ok = std::fclose(file_) == 0 && ok;
    file_ = nullptr;
    // The flush's error wins over the close's; EIO stands in when neither left a code, as after an
    // earlier failed write.
    if (!ok)
        error = std::strerror(flushed ? flushed : errno ? errno : EIO);
    return ok;
}


Cwall_contact robot_wall_contact(const Capp& app) { return robot_wall_contact(app.robot, app.touched_elements()); }
