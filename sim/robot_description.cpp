/*
 * Turns the text of a robot file into an Srobot_description, and answers a few questions about the
 * finished result. Loading reads the bytes, then parses them line by line: the first word of a
 * line picks a branch, and a shared index into the words moves on as values are taken. Sensor
 * lines go to the reader of their kind through a small adapter that shares this index and the
 * error reporting. Rules that span several lines, such as the motion model's words and the mounts,
 * wait until the last line is read. The first problem ends the parse, so after a false return the
 * output may be half filled.
 */
#include "sim/robot_description.h"

#include "base/description_words.h"
#include "sim/motion_kind.h"
#include "sim/sensor.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <vector>

// With the default 270 degrees and 1081 beams the step is 270 / 1080 = 0.25, so beam 0 looks at
// yaw - 135 and beam 1080 at yaw + 135. With 360 degrees and 4 beams the step is 90, giving -180,
// -90, 0 and 90 about the yaw. One beam looks along the yaw itself, which also keeps the division
// by beams - 1 away from zero.
double Sscanner_description::beam_yaw(int i) const
{
    if (beams <= 1)
        return yaw;
    // A full turn spreads its beams evenly without a second beam where the first is.
    const double step = fov >= 360 ? fov / beams : fov / (beams - 1);
    return yaw - fov / 2 + i * step;
}

// The pointer goes into `beams`, so it holds until that vector next changes.
const Sbeam_description* Srobot_description::beam(const std::string& wanted) const
{
    for (const Sbeam_description& b : beams)
        if (b.name == wanted)
            return &b;
    return nullptr;
}

// The single beams count by their exact names, and both must be there; one scanner is enough,
// whatever its field of view.
bool Srobot_description::drivable_by_builtin() const
{
    return (beam("left") && beam("right")) || !scanners.empty();
}

// Sums the sizes the sensor kinds report: a scanner of 1081 beams adds 1081, not 1. The parser
// calls it after each sensor line to hold the total under its limit.
int Srobot_description::beam_count() const
{
    std::size_t n = 0;
    for (const Sdescribed_sensor& s : described_sensors(*this))
        n += s.size;
    return static_cast<int>(n);
}

// Range, noise and everything else not set here keep the defaults of the structs, so changing a
// default in the header changes this robot and what same_as_design compares against.
Srobot_description design_robot()
{
    Srobot_description d;
    auto beam = [](const char* name, double forward, double right, double up, double yaw, double pitch, double roll,
                   unsigned sees) {
        Sbeam_description b;
        b.name = name;
        b.forward = forward;
        b.right = right;
        b.up = up;
        b.yaw = yaw;
        b.pitch = pitch;
        b.roll = roll;
        b.sees = sees;
        return b;
    };
    // In the order they are mounted.
    d.beams = {beam("right", 160, -50, 10, 45, 0, 0, SEES_WALLS | SEES_ROBOTS),
               beam("left", 160, 50, 10, -45, 0, 0, SEES_WALLS | SEES_ROBOTS),
               beam("top", -90, 0, 36, 0, 60, 90, SEES_ARCH),
               beam("front", 160, 0, 10, 0, 0, 0, SEES_WALLS | SEES_ROBOTS)};
    return d;
}

namespace {

// Compares exactly, without a tolerance, since a file that spells out the design's values must
// read back as the same numbers. Beams are compared by index: the same four in another order are a
// different robot.
bool same_as_design(const Srobot_description& d)
{
    const Srobot_description e = design_robot();
    // More mounts than single beams means that some other kind of sensor is fitted, so the robot
    // is not the design's. Equal beam counts are also what lets the loop below index both lists
    // with one `i`.
    const Smotion_constants &m = d.motion, &n = e.motion;
    if (d.length != e.length || d.height != e.height || d.width != e.width || d.ride != e.ride ||
        d.wheel_radius != e.wheel_radius || d.front_wheel_width != e.front_wheel_width ||
        d.rear_wheel_width != e.rear_wheel_width || d.wheelbase != e.wheelbase || d.track != e.track ||
        m.drive != n.drive || m.rolling != n.rolling || m.drag != n.drag || m.cubic_drag != n.cubic_drag ||
        m.turn_radius != n.turn_radius || m.turn_growth != n.turn_growth || m.steer_linear != n.steer_linear ||
        m.steer_cubic != n.steer_cubic || m.command_gain != n.command_gain || m.wheel_gain != n.wheel_gain ||
        d.motion_kind != e.motion_kind || sensor_mounts(d).size() != d.beams.size() || d.beams.size() != e.beams.size())
        return false;
    for (size_t i = 0; i < d.beams.size(); ++i) {
        const Sbeam_description &a = d.beams[i], &b = e.beams[i];
        if (a.name != b.name || a.forward != b.forward || a.right != b.right || a.up != b.up || a.yaw != b.yaw ||
            a.pitch != b.pitch || a.roll != b.roll || a.range != b.range || a.noise != b.noise || a.sees != b.sees)
            return false;
    }
    return true;
}

using Need = Snumber_need;

// A sensor line of a file, read by its kind: the words after the sensor's name.
class Cfile_sensor_line : public Csensor_line {
public:
    using Number = std::function<bool(const Need&, const std::string&, double&)>;
    using Fail = std::function<bool(const std::string&)>;
    Cfile_sensor_line(const std::vector<std::string>& words, size_t& at, const std::string& key, const std::string& name,
                      int line, Number number, Fail fail)
        : w_(words), at_(at), key_(key), name_(name), line_(line), number_(std::move(number)), fail_(std::move(fail))
    {
    }

    const std::string& name() const override { return name_; }
    int line() const override { return line_; }

    // Hands the kind's reader the options that are its own, and deals with `trace` and `at`
    // itself. For `scanner eye at 100 0 40 beams 181` the index starts at 2; `at` takes three
    // numbers and leaves it at 6, then `beams` is returned with the index at 7, on its value.
    // False means the end of the line or a failure; mount() tells the two apart.
    bool next(std::string& word) override
    {
        while (!failed_ && at_ < w_.size()) {
            word = w_[at_++];
            // Only option words are remembered, not their values, so a value may repeat but an
            // option may not.
            if (std::find(given_.begin(), given_.end(), word) != given_.end())
                return fail("a second " + quoted_word(word) + " in '" + key_ + " " + name_ + "'");
            given_.push_back(word);
            if (word == "trace") {
                // Every kind's: its trace column written, left out, or in whole millimetres.
                if (at_ >= w_.size() || (w_[at_] != "on" && w_[at_] != "off" && w_[at_] != "compact"))
                    return fail("'trace' needs on, off or compact");
                // `compact` counts as traced too: it sets both flags, while `off` clears both.
                traced_ = w_[at_] != "off";
                compact_ = w_[at_++] == "compact";
                continue;
            }
            if (word != "at")
                return true;
            const double big = robot_limits::size;
            if (!number(word, "forward in mm", -big, big, false, mount_[0]) ||
                !number(word, "right in mm", -big, big, false, mount_[1]) ||
                !number(word, "up in mm", -big, big, false, mount_[2]))
                return false;
            mounted_ = true;
        }
        return false;
    }

    // The parser's function has already written the error when it returns false, so the flag is
    // set directly; going through fail() would replace that message.
    bool number(const std::string& option, const char* what, double min, double max, bool open, double& value) override
    {
        if (failed_)
            return false;
        failed_ = !number_({what, min, max, open}, option, value);
        return !failed_;
    }

    // The number is read as a double first, so 2.5 can be told from 2 and refused. By then the
    // index has passed the word, which is why the message quotes back(1). The caller's range must
    // fit an int for the cast; `value` is untouched on failure.
    bool whole(const std::string& option, const char* what, double min, double max, int& value) override
    {
        double v = 0;
        if (!number(option, what, min, max, false, v))
            return false;
        if (v != std::floor(v))
            return fail(std::string(what) + " is a whole number, not " + quoted_word(back(1)));
        value = static_cast<int>(v);
        return true;
    }

    // Takes words for as long as they name a target. `sees walls robots range 4000` gives 1 | 4 =
    // 5 and stops at `range`, which next() then returns as an option. Naming a target twice
    // changes nothing, as the bits are or-ed.
    bool sees(unsigned& value) override
    {
        value = 0;
        while (at_ < w_.size() && (w_[at_] == "walls" || w_[at_] == "arch" || w_[at_] == "robots")) {
            value |= w_[at_] == "walls" ? SEES_WALLS : w_[at_] == "arch" ? SEES_ARCH : SEES_ROBOTS;
            ++at_;
        }
        return value || fail("'sees' needs walls, arch or robots");
    }

    // back(1) is the word read last. `i` must be at least 1 and no more than the words already
    // read.
    const std::string& back(int i) const override { return w_[at_ - static_cast<size_t>(i)]; }

    // To be called once next() has returned false, since `at` may stand anywhere on the line. It
    // repeats an earlier failure, so a reader can leave its loop and check this result alone.
    bool mount(double& forward, double& right, double& up) override
    {
        if (failed_)
            return false;
        if (!mounted_)
            return fail("'" + key_ + " " + name_ + "' needs 'at FORWARD RIGHT UP'");
        forward = mount_[0], right = mount_[1], up = mount_[2];
        return true;
    }

    // Returns what the parser's function returns, which is false, so callers can write `return
    // fail(...)`.
    bool fail(const std::string& why) override
    {
        failed_ = true;
        return fail_(why);
    }

    bool unknown(const std::string& word) override { return fail("unknown word " + quoted_word(word) + " in '" + key_ + "'"); }
    bool traced() const { return traced_; }
    bool compact() const { return compact_; }

private:
    const std::vector<std::string>& w_;
    // The parser's own index, not a copy: the parser's number function moves it, and this class
    // must see the move.
    size_t& at_;
    const std::string& key_;
    const std::string name_;
    const int line_;
    Number number_;
    Fail fail_;
    std::vector<std::string> given_; // each option stands once, as each word does
    double mount_[3] = {0, 0, 0};
    bool mounted_ = false, failed_ = false, traced_ = true, compact_ = false;
};

} // namespace

bool parse_robot_description(const std::string& text, const std::string& name, Srobot_description& out,
                             std::string& error)
{
    out = Srobot_description();
    out.beams.clear();
    const std::vector<std::vector<std::string>> lines = description_lines(text);
    int no = 0;
    // The line on which each word that may stand once first appeared. Sensor words are left out,
    // as a robot may have several of a kind.
    std::map<std::string, int> said;
    // Reads `no` at the time of the call. The checks after the loop set `no` back to the line at
    // fault before they call it.
    auto fail = [&](const std::string& why) {
        error = name + ", line " + std::to_string(no) + ": " + why;
        return false;
    };
    bool any = false;
    // Which motion model each motion word belongs to, and its line: checked against `motion`
    // once the whole file is read.
    std::vector<std::pair<const Smotion_kind*, int>> motion_lines;
    for (const std::vector<std::string>& w : lines) {
        // Counts empty lines too, so the number matches the line in the text and `lines[no - 1]`
        // is the current one.
        ++no;
        if (w.empty())
            continue;
        any = true;
        const std::string& key = w[0];
        size_t at = 1; // the next word to read
        // The index moves only on success; after a failure it still stands on the word that was
        // refused.
        auto number = [&](const Need& need, const std::string& of, double& v) {
            std::string reason;
            if (!read_ranged_number(w, at, need, of, v, reason))
                return fail(reason);
            ++at;
            return true;
        };
        // Reads in the order listed and stops at the first failure. Values before that one have
        // already been stored.
        auto numbers = [&](std::initializer_list<std::pair<Need, double*>> needs) {
            for (const auto& n : needs)
                if (!number(n.first, key, *n.second))
                    return false;
            return true;
        };
        // The constants of the motion model are floats, so the value is checked as a double and
        // then narrowed.
        auto motion = [&](float& field, const Need& need) {
            double v = 0;
            if (!number(need, key, v))
                return false;
            field = static_cast<float>(v);
            return true;
        };
        const Ssensor_kind* const sensor = sensor_kind(key);
        if (!sensor) {
            const auto it = said.find(key);
            if (it != said.end())
                return fail("a second '" + key + "' line (the first is line " + std::to_string(it->second) + ")");
            said[key] = no;
        }
        const double big = robot_limits::size;
        bool ok = true;
        static const char* const design_words[] = {"drive", "rolling", "drag", "cubic_drag", "turn_radius",
                                                   "turn_growth", "steering"};
        // These words belong to the first entry of motion_kinds(), so the design's model has to
        // stay at the front of that list.
        if (std::find(std::begin(design_words), std::end(design_words), key) != std::end(design_words))
            motion_lines.push_back({motion_kinds().front(), no});
        const Smotion_kind* kind_of_word = nullptr;
        for (const Smotion_kind* k : motion_kinds())
            for (const char* word : k->words)
                if (key == word)
                    kind_of_word = k;
        // Words left over after the model's name are caught by the check at the end of the loop,
        // as for the branches below.
        if (key == "motion") {
            if (at >= w.size())
                return fail("'motion' needs a model's name");
            const Smotion_kind* k = motion_kind(w[at]);
            if (!k) {
                std::string names;
                for (const Smotion_kind* m : motion_kinds())
                    names += std::string(names.empty() ? "" : " or ") + m->word;
                return fail("unknown motion model " + quoted_word(w[at]) + " (" + names + ")");
            }
            out.motion_kind = k->word;
            ++at;
        } else if (kind_of_word) {
            motion_lines.push_back({kind_of_word, no});
            const Smotion_kind::Number read_number = [&](const char* what, double min, double max, bool open,
                                                         double& value) {
                return number({what, min, max, open}, key, value);
            };
            // The model's reader gets the same index and error function as the branches here, so
            // the check for leftover words works for it as well.
            ok = kind_of_word->read(w, at, out, read_number, [&](const std::string& why) { return fail(why); });
        } else if (key == "chassis") {
            ok = numbers({{{"a length in mm", 0, big, true}, &out.length},
                          {{"a height in mm", 0, big, true}, &out.height},
                          {{"a width in mm", 0, big, true}, &out.width}});
        } else if (key == "ride") {
            ok = numbers({{{"a height in mm", 0, big, true}, &out.ride}});
        } else if (key == "wheels") {
            ok = numbers({{{"a radius in mm", 0, big, true}, &out.wheel_radius},
                          {{"a wheelbase in mm", 0, big, false}, &out.wheelbase},
                          {{"a track in mm", 0, big, false}, &out.track}});
        } else if (key == "wheel_width") {
            ok = numbers({{{"a front width in mm", 0, big, true}, &out.front_wheel_width},
                          {{"a rear width in mm", 0, big, true}, &out.rear_wheel_width}});
        } else if (key == "drive") {
            ok = motion(out.motion.drive, {"mm/s² per unit of throttle", 0, 100000, false});
        } else if (key == "rolling") {
            ok = motion(out.motion.rolling, {"mm/s²", 0, 100000, false});
        } else if (key == "drag") {
            ok = motion(out.motion.drag, {"a rate per second", 0, 100, false});
        } else if (key == "cubic_drag") {
            ok = motion(out.motion.cubic_drag, {"mm/s² per (m/s)³", 0, 10000, false});
        } else if (key == "turn_radius") {
            ok = motion(out.motion.turn_radius, {"a radius in mm", 0, 100000, true});
        } else if (key == "turn_growth") {
            ok = motion(out.motion.turn_growth, {"mm per mm/s", 0, 100, false});
        } else if (key == "steering") {
            // The && stops after a failed first number, so the second one cannot replace its error
            // or read from the wrong word.
            ok = motion(out.motion.steer_linear, {"a linear share", 0, 10, false}) &&
                 motion(out.motion.steer_cubic, {"a cubic share", 0, 10, false});
        } else if (key == "readings") {
            if (at >= w.size() || (w[at] != "before_move" && w[at] != "after_move"))
                return fail("'readings' needs before_move or after_move");
            out.readings_after_move = w[at++] == "after_move";
        } else if (key == "speed_control") {
            ok = numbers({{{"a gain per m/s", 0, 100, false}, &out.speed_kp}, {{"a gain per m", 0, 100, false}, &out.speed_ki}});
        } else if (key == "contact") {
            ok = numbers({{{"a restitution", 0, 1, false}, &out.restitution}, {{"a friction", 0, 1, false}, &out.friction}});
        } else if (key == "smoothing") {
            ok = motion(out.motion.command_gain, {"a command gain per frame", 0, 1, true}) &&
                 motion(out.motion.wheel_gain, {"a wheel gain per frame", 0, 1, true});
        } else if (sensor) {
            if (at >= w.size())
                return fail("'" + key + "' needs a name");
            const std::string sensor_name = w[at++];
            // The cast matters: std::isalnum is undefined for a negative value, which a plain char
            // can be for bytes above 127.
            for (const char c : sensor_name)
                if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'))
                    return fail("the name " + quoted_word(sensor_name) + " takes letters, digits, '_' and '-' only");
            if (sensor_name.size() > 32)
                return fail("the name " + quoted_word(sensor_name) + " is longer than 32 characters");
            // Taken before this sensor is added, so the names are compared with earlier lines
            // only, and the sensor that would be number 65 is refused.
            const std::vector<Ssensor_mount> mounts = sensor_mounts(out);
            for (const Ssensor_mount& m : mounts)
                if (m.name == sensor_name)
                    return fail("a second sensor named '" + sensor_name + "' (the first is line " + std::to_string(m.line) + ")");
            if (static_cast<int>(mounts.size()) >= robot_limits::max_sensors)
                return fail("more than " + std::to_string(robot_limits::max_sensors) + " sensors");
            Cfile_sensor_line line(w, at, key, sensor_name, no, number, fail);
            if (!sensor->read(line, out))
                return false;
            // The flags are final only after the kind's reader has gone through the line, as
            // `trace` may be its last word.
            if (!line.traced())
                out.untraced.push_back(sensor_name);
            if (line.compact())
                out.compact.push_back(sensor_name);
            // Checked after the sensor is added: four scanners of 1024 beams make 4096 and pass,
            // and one beam more fails.
            if (out.beam_count() > robot_limits::max_beams)
                return fail("more than " + std::to_string(robot_limits::max_beams) + " beams in all");
            // Skips the check for leftover words, since a sensor's reader works through its line
            // with next() and reports unknown words itself.
            continue;
        } else {
            return fail("unknown word " + quoted_word(key));
        }
        if (!ok)
            return false;
        // `ride 25 30` leaves the index at 2 with three words on the line, so `30` is reported.
        if (w.size() > at)
            return fail("unexpected " + quoted_word(w[at]) + " after '" + key + "'");
    }
    if (!any) {
        error = name + ": no robot described (the file is empty)";
        return false;
    }
    // Without a `motion` line this is the default, the design's model. Checking here lets `motion`
    // stand before or after the words that depend on it.
    const Smotion_kind* chosen = motion_kind(out.motion_kind);
    for (const auto& [kind, line] : motion_lines)
        if (kind != chosen) {
            no = line;
            const std::string& word = lines[static_cast<size_t>(line - 1)][0];
            if (kind == motion_kinds().front())
                return fail("'" + word + "' is the design's motion model's, not " + quoted_word(chosen->word) + "'s");
            return fail("'" + word + "' needs 'motion " + kind->word + "'");
        }
    // The model's check needs the finished robot, so it has no line of its own; the error points
    // at the `motion` line if there is one, otherwise at the last line.
    std::string why;
    if (chosen && chosen->check && !chosen->check(out, why)) {
        no = said.count("motion") ? said["motion"] : no;
        return fail(why);
    }

    // A sensor may stand out of the robot's box by at most its housing's diagonal.
    const double reach_x = std::max(out.length / 2, out.wheelbase / 2 + out.wheel_radius);
    const double reach_z = std::max(out.width / 2, out.track / 2 + std::max(out.front_wheel_width, out.rear_wheel_width));
    const double reach_up = out.height / 2, reach_down = out.ride;
    auto outside = [&](double forward, double right, double up, const double* housing, int line) {
        const double size = std::sqrt(housing[0] * housing[0] + housing[1] * housing[1] + housing[2] * housing[2]);
        // Downwards no housing is added: `ride` is the height of the chassis' centre, so a mount
        // lower than that would be under the ground.
        if (std::fabs(forward) > reach_x + size || std::fabs(right) > reach_z + size || up > reach_up + size ||
            -up > reach_down) {
            no = line;
            return true;
        }
        return false;
    };
    for (const Ssensor_mount& m : sensor_mounts(out))
        if (outside(m.forward, m.right, m.up, m.reach, m.line))
            return fail("'" + m.name + "' is mounted outside the robot by more than its size");
    // Must come after all lines are read; until then the flag holds its default, true.
    out.design = same_as_design(out);
    return true;
}

// The path goes to the parser as the name, so that its errors show it. The robot's own name is set
// only after a successful parse.
bool load_robot_description(const std::string& path, Srobot_description& out, std::string& error)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = path + ": cannot be read";
        return false;
    }
    std::string text;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        text.append(buffer, n);
        // Tested after each block, so the text exceeds 1048576 bytes by at most one buffer before
        // reading stops.
        if (text.size() > (1u << 20)) {
            std::fclose(f);
            error = path + ": larger than 1 MB, not a robot description";
            return false;
        }
    }
    // fread returns 0 both at the end and on an error, and the error flag has to be read before
    // fclose ends the stream. Some systems open a folder without complaint and fail at the first
    // read.
    const bool read_error = std::ferror(f);
    std::fclose(f);
    if (read_error) {
        error = path + ": cannot be read (is it a folder?)";
        return false;
    }
    // `robots/fast.robot` becomes `fast`. The test for more than 6 characters keeps a file called
    // just `.robot` from ending up with an empty name.
    std::string stem = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    if (stem.size() > 6 && stem.compare(stem.size() - 6, 6, ".robot") == 0)
        stem.resize(stem.size() - 6);
    if (!parse_robot_description(text, path, out, error))
        return false;
    out.name = out.design ? "design" : stem;
    return true;
}
