/*
 * Turns a trace's text into one record per robot, refusing the whole text at the first line that
 * breaks a rule. read_trace loads the file and hands its text to parse_trace, where the header
 * line settles which column groups exist and each later line is read field by field in that same
 * order. Steps are appended to the record of the robot they name, with the further sensors'
 * readings in a flat list beside them. Once all lines are read, the records are put in robot
 * order. Failures leave a one-line message in the caller's error text.
 */
#include "base/trace_reader.h"

#include "base/console_text.h"
#include "base/description_words.h"
#include "base/trace_format.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>

namespace {

// Empty parts are kept, so n separators give n + 1 parts, and an empty text gives one empty part.
// The field count check and the optional empty fields depend on this.
std::vector<std::string> split(const std::string& line, char separator)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        const size_t next = line.find(separator, at);
        out.push_back(line.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos)
            return out;
        at = next + 1;
    }
}

std::vector<std::string> header_columns(const char* header)
{
    std::string h = header;
    h.pop_back(); // its line end
    return split(h, ',');
}

// Ties a line number to the caller's error text. The members are references, so an object must not
// outlive the name and error it was made with; the parser makes a new one for each line.
struct Line_reader {
    const std::string& name;
    size_t line;
    std::string& error;

    bool fail(const std::string& why)
    {
        error = name + ", line " + std::to_string(line) + ": " + why;
        return false;
    }
    bool number(const std::string& field, const std::string& column, double& out, double low, double high)
    {
        if (field.empty())
            return fail(column + " is empty");
        if (!read_plain_number(field, out))
            return fail(column + " " + quoted_word(field) + " is not a number");
        // Both limits are allowed values: with a range of -1 to 1, exactly 1 passes.
        if (out < low || out > high)
            return fail(column + " " + quoted_word(field) + " is out of range (" + number_text(low) + " to " +
                        number_text(high) + ")");
        return true;
    }
    bool whole(const std::string& field, const std::string& column, double& out, double low, double high)
    {
        if (!number(field, column, out, low, high))
            return false;
        if (out != std::floor(out))
            return fail(column + " " + quoted_word(field) + " is not a whole number");
        return true;
    }
};

} // namespace

// The stride through a robot's flat list of readings: two single beams and a scanner with five
// distances give 7, so the readings of step i start at 7 * i. A scanner's size is known after the
// first step line.
std::size_t Strace::sensor_count() const
{
    std::size_t n = 0;
    for (const Strace_sensor& s : sensors)
        n += s.size;
    return n;
}

bool parse_trace(const std::string& text, const std::string& name, const std::vector<Strace_column_form>& forms,
                 Strace& out, std::string& error)
{
    // Drops whatever an earlier parse left. After a failure the object may hold part of a trace,
    // so callers must go by the return value.
    out = Strace();
    if (text.empty()) {
        error = name + ": empty, not a trace";
        return false;
    }
    const std::vector<std::string> single = header_columns(trace_format::header);
    const std::vector<std::string> race = header_columns(trace_format::race_header);

    size_t at = 0, line_number = 0;
    std::vector<std::string> columns;
    size_t fixed = 0; // the standard columns, before a described robot's further ones
    // Maps a robot index to its place in out.robots; last_time runs parallel to out.robots. Places
    // are given in order of first appearance, so indexes such as 7 and 200 need just two records.
    std::map<int, size_t> robot_at;
    std::vector<std::uint32_t> last_time;
    std::vector<std::string> fields;
    while (at < text.size()) {
        ++line_number;
        Line_reader r{name, line_number, error};
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            return r.fail("the last line is cut short (no line end)");
        // Checked before the line is copied, so an overlong line costs no copy or split. A
        // carriage return counts towards the length.
        if (end - at > trace_limits::max_line)
            return r.fail("longer than " + std::to_string(trace_limits::max_line) + " bytes");
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find('\0') != std::string::npos)
            return r.fail("a NUL byte");
        if (line_number == 1) {
            // A UTF-8 byte order mark, as some editors write, is not part of the header.
            if (line.compare(0, 3, "\xEF\xBB\xBF") == 0)
                line.erase(0, 3);
            columns = split(line, ',');
            // Compares the leading columns alone, so more may follow. The two headers differ in
            // their first column, robot against time_ms, so a header cannot match both.
            const bool is_race = columns.size() >= race.size() && std::equal(race.begin(), race.end(), columns.begin());
            const bool is_single =
                !is_race && columns.size() >= single.size() && std::equal(single.begin(), single.end(), columns.begin());
            if (!is_race && !is_single)
                return r.fail("not a trace header (expected " + single[0] + "," + single[1] + "," + single[2] +
                              ",... or robot," + single[0] + ",...)");
            out.race = is_race;
            // From here on, fixed is the index of the first column not yet explained. A plain
            // trace starts at 15; the obstacle group moves it to 18, and the sliding group after
            // that to 20.
            fixed = is_race ? race.size() : single.size();
            // The group counts just when all three names stand here in this order. The size test
            // comes first because the comparisons index past the fixed columns.
            if (columns.size() >= fixed + 3 && columns[fixed] == trace_format::obstacle_columns[0] &&
                columns[fixed + 1] == trace_format::obstacle_columns[1] &&
                columns[fixed + 2] == trace_format::obstacle_columns[2]) {
                out.obstacles = true;
                fixed += 3;
            }
            if (columns.size() >= fixed + 2 && columns[fixed] == trace_format::slip_column &&
                columns[fixed + 1] == trace_format::steer_column) {
                out.slides = true;
                fixed += 2;
            }
            // Each further column by its kind's form, the kinds in their order; where two
            // forms fit, the one that says more of the name.
            size_t least = 0;
            for (size_t c = fixed; c < columns.size(); ++c) {
                const std::string& col = columns[c];
                // best equal to forms.size() means that no form fits yet. With the forms NAME_mm
                // and then scan_NAME, the column scan_roof_mm fits both: the first explains 3
                // characters, the second 5, so it is read as the scanner roof_mm. On a tie the
                // earlier form stays.
                size_t best = forms.size(), said = 0;
                for (size_t k = least; k < forms.size(); ++k) {
                    const Strace_column_form& f = forms[k];
                    const size_t around = f.prefix.size() + f.suffix.size();
                    if (col.size() > around && col.compare(0, f.prefix.size(), f.prefix) == 0 &&
                        col.compare(col.size() - f.suffix.size(), f.suffix.size(), f.suffix) == 0 &&
                        (best == forms.size() || around > said))
                        best = k, said = around;
                }
                if (best == forms.size()) {
                    std::string shapes;
                    for (const Strace_column_form& f : forms)
                        shapes += (shapes.empty() ? "" : ", then ") + f.prefix + "NAME" + f.suffix;
                    return r.fail("column " + quoted_word(col) + " is not a sensor's (" + shapes + ")");
                }
                const Strace_column_form& f = forms[best];
                // The name is what remains between prefix and suffix, and it has at least one
                // character because of the size test above. Size 0 marks a form with many
                // readings, whose number the first step line will set.
                out.sensors.push_back({col.substr(f.prefix.size(), col.size() - f.prefix.size() - f.suffix.size()), best,
                                       f.single ? 1u : 0u});
                // The next column may be of this kind or a later one, but not an earlier one:
                // after a scanner, a single beam's column is refused.
                least = best;
            }
            continue;
        }
        fields = split(line, ',');
        // This check is what lets the code below index fields without testing bounds. A blank line
        // counts as one field and so is refused too.
        if (fields.size() != columns.size())
            return r.fail(std::to_string(fields.size()) + " fields, a trace line has " + std::to_string(columns.size()));
        // f walks the fields in header order. Each block below must consume exactly the columns
        // its header group has, or every later field is read under the wrong name.
        size_t f = 0;
        double v = 0;
        int robot = 0;
        if (out.race) {
            if (!r.whole(fields[f], "robot", v, 0, trace_limits::max_robot))
                return false;
            robot = static_cast<int>(v);
            ++f;
        }
        Strace_step s;
        // The upper limit is the largest 32-bit unsigned value, which a double holds exactly, so
        // the cast below cannot overflow.
        if (!r.whole(fields[f++], "time_ms", v, 0, 4294967295.0))
            return false;
        s.time_ms = static_cast<std::uint32_t>(v);
        const double big = trace_limits::max_coordinate;
        // The order of the entries is the order of the columns in the header. The table is built
        // anew for each line because its pointers lead into this line's step.
        struct Column {
            const char* name;
            float* to;
            double low, high;
        } const reals[] = {{"x_mm", &s.x, -big, big},         {"z_mm", &s.z, -big, big},
                           {"heading_deg", &s.heading, -big, big}, {"speed_mm_s", &s.speed, -big, big},
                           {"yaw_rate_rad_s", &s.yaw_rate, -big, big}, {"steering", &s.steering, -1, 1},
                           {"throttle", &s.throttle, -1, 1},  {"left_mm", &s.left, -big, big},
                           {"right_mm", &s.right, -big, big},    {"front_mm", &s.front, -big, big},
                           {"top_mm", &s.top, -big, big}};
        for (const Column& c : reals) {
            if (!r.number(fields[f++], c.name, v, c.low, c.high))
                return false;
            *c.to = static_cast<float>(v);
        }
        if (!r.whole(fields[f++], "laps", v, 0, 1e9))
            return false;
        s.laps = static_cast<unsigned>(v);
        if (!r.whole(fields[f++], "contact", v, 0, 1))
            return false;
        s.contact = v != 0;
        // An empty field is valid and leaves the step's default of -1, which stands for no wall in
        // range.
        if (!fields[f].empty()) {
            if (!r.number(fields[f], "clearance_mm", v, 0, big))
                return false;
            s.clearance = static_cast<float>(v);
        }
        ++f;
        if (out.race) {
            if (!r.whole(fields[f++], "robot_contact", v, 0, 1))
                return false;
            s.robot_contact = v != 0;
            // This value and the nearest robot's index are checked for form and range but not
            // stored in the step.
            if (!fields[f].empty() && !r.number(fields[f], "robot_clearance_mm", v, 0, big))
                return false;
            ++f;
            if (!fields[f].empty() && !r.whole(fields[f], "nearest_robot", v, 0, trace_limits::max_robot))
                return false;
            ++f;
        }
        if (out.obstacles) {
            if (!r.whole(fields[f++], trace_format::obstacle_columns[0], v, 0, 1))
                return false;
            s.obstacle_contact = v != 0;
            if (!fields[f].empty()) {
                if (!r.number(fields[f], trace_format::obstacle_columns[1], v, 0, big))
                    return false;
                s.obstacle_clearance = static_cast<float>(v);
            }
            ++f;
            if (!fields[f].empty()) {
                if (!r.whole(fields[f], trace_format::obstacle_columns[2], v, 0, 1e6))
                    return false;
                s.nearest_obstacle = static_cast<int>(v);
            }
            ++f;
        }
        if (out.slides) {
            if (!r.number(fields[f++], trace_format::slip_column, v, -360, 360))
                return false;
            s.slip = static_cast<float>(v);
            if (!r.number(fields[f++], trace_format::steer_column, v, -90, 90))
                return false;
            s.steer_angle = static_cast<float>(v);
        }
        auto found = robot_at.find(robot);
        if (found == robot_at.end()) {
            found = robot_at.emplace(robot, out.robots.size()).first;
            out.robots.emplace_back();
            out.robots.back().robot = robot;
            last_time.push_back(0);
        }
        // Taken after a possible emplace_back, which may move the records in memory; an earlier
        // reference could dangle.
        Strace_robot& rec = out.robots[found->second];
        // Times must rise strictly for each robot, while lines of different robots may interleave.
        // The test for earlier steps lets a robot's first line carry time 0.
        if (!rec.steps.empty() && s.time_ms <= last_time[found->second])
            return r.fail("time_ms " + std::to_string(s.time_ms) + " does not follow " +
                          std::to_string(last_time[found->second]) +
                          (out.race ? " (robot " + std::to_string(robot) + ")" : std::string()));
        last_time[found->second] = s.time_ms;
        for (Strace_sensor& sensor : out.sensors) {
            if (forms[sensor.form].single) {
                if (!r.number(fields[f], columns[f], v, -big, big))
                    return false;
                rec.sensors.push_back(static_cast<float>(v));
                ++f;
                continue;
            }
            // A scanner's distances share one field. An empty field, or two spaces in a row,
            // yields an empty part, which the number check then refuses.
            const std::vector<std::string> values = split(fields[f], ' ');
            // The first step line of the whole trace sets the size for all robots, so the readings
            // per step stay constant. If it has 5 distances, a later line with 4 is refused.
            if (sensor.size == 0)
                sensor.size = values.size();
            if (values.size() != sensor.size)
                return r.fail(columns[f] + " has " + std::to_string(values.size()) + " distances, the first line's had " +
                              std::to_string(sensor.size));
            for (const std::string& d : values) {
                if (!r.number(d, columns[f], v, -big, big))
                    return false;
                rec.sensors.push_back(static_cast<float>(v));
            }
            ++f;
        }
        rec.steps.push_back(s);
    }
    if (columns.empty()) {
        error = name + ": empty, not a trace";
        return false;
    }
    if (out.robots.empty()) {
        // Where the first step should have been.
        error = name + ", line " + std::to_string(line_number + 1) + ": a header and no steps";
        return false;
    }
    // Robots in index order, whatever order their lines came in.
    std::vector<Strace_robot> ordered;
    // The map iterates by ascending robot index, which gives the order. Its stored places refer to
    // the old list and mean nothing after the swap.
    for (const auto& e : robot_at)
        ordered.push_back(std::move(out.robots[e.second]));
    out.robots.swap(ordered);
    return true;
}

bool read_trace(const std::string& path, const std::vector<Strace_column_form>& forms, Strace& out,
                std::string& error)
{
    struct stat st;
    // Opening a folder as a stream can succeed and fail later at the read, so it gets its own
    // message here. If stat itself fails, the open below reports the reason.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = path + ": a folder, not a trace file";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot read (" + std::strerror(errno) + ")";
        return false;
    }
    std::ostringstream text;
    // An empty file copies nothing and leaves an empty text, which parse_trace refuses with its
    // own message.
    text << in.rdbuf();
    if (in.bad()) {
        error = path + ": cannot read (" + std::strerror(errno) + ")";
        return false;
    }
    return parse_trace(text.str(), path, forms, out, error);
}
