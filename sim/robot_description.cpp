#include "sim/robot_description.h"

#include "input/description_words.h"
#include "sim/motion_kind.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <vector>

double Sscanner_description::beam_yaw(int i) const
{
    if (beams <= 1)
        return yaw;
    // A full turn spreads its beams evenly without a second beam where the first is.
    const double step = fov >= 360 ? fov / beams : fov / (beams - 1);
    return yaw - fov / 2 + i * step;
}

const Sbeam_description* Srobot_description::beam(const std::string& wanted) const
{
    for (const Sbeam_description& b : beams)
        if (b.name == wanted)
            return &b;
    return nullptr;
}

bool Srobot_description::drivable_by_builtin() const
{
    return (beam("left") && beam("right")) || !scanners.empty();
}

int Srobot_description::beam_count() const
{
    int n = static_cast<int>(beams.size());
    for (const Sscanner_description& s : scanners)
        n += s.beams;
    return n;
}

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

bool same_as_design(const Srobot_description& d)
{
    const Srobot_description e = design_robot();
    const Smotion_constants &m = d.motion, &n = e.motion;
    if (d.length != e.length || d.height != e.height || d.width != e.width || d.ride != e.ride ||
        d.wheel_radius != e.wheel_radius || d.front_wheel_width != e.front_wheel_width ||
        d.rear_wheel_width != e.rear_wheel_width || d.wheelbase != e.wheelbase || d.track != e.track ||
        m.drive != n.drive || m.rolling != n.rolling || m.drag != n.drag || m.cubic_drag != n.cubic_drag ||
        m.turn_radius != n.turn_radius || m.turn_growth != n.turn_growth || m.steer_linear != n.steer_linear ||
        m.steer_cubic != n.steer_cubic || m.command_gain != n.command_gain || m.wheel_gain != n.wheel_gain ||
        d.motion_kind != e.motion_kind || !d.scanners.empty() || !d.cameras.empty() || d.beams.size() != e.beams.size())
        return false;
    for (size_t i = 0; i < d.beams.size(); ++i) {
        const Sbeam_description &a = d.beams[i], &b = e.beams[i];
        if (a.name != b.name || a.forward != b.forward || a.right != b.right || a.up != b.up || a.yaw != b.yaw ||
            a.pitch != b.pitch || a.roll != b.roll || a.range != b.range || a.noise != b.noise || a.sees != b.sees)
            return false;
    }
    return true;
}

struct Need {
    const char* what;
    double min, max;
    bool min_open; // above min, not at it
};

} // namespace

bool parse_robot_description(const std::string& text, const std::string& name, Srobot_description& out,
                             std::string& error)
{
    out = Srobot_description();
    out.beams.clear();
    const std::vector<std::vector<std::string>> lines = description_lines(text);
    int no = 0;
    std::map<std::string, int> said;
    auto fail = [&](const std::string& why) {
        error = name + ", line " + std::to_string(no) + ": " + why;
        return false;
    };
    bool any = false;
    // Which motion model each motion word belongs to, and its line: checked against `motion`
    // once the whole file is read.
    std::vector<std::pair<const Smotion_kind*, int>> motion_lines;
    for (const std::vector<std::string>& w : lines) {
        ++no;
        if (w.empty())
            continue;
        any = true;
        const std::string& key = w[0];
        size_t at = 1; // the next word to read
        auto number = [&](const Need& need, const std::string& of, double& v) {
            if (at >= w.size())
                return fail("'" + of + "' needs " + need.what);
            if (!read_plain_number(w[at], v))
                return fail(quoted_word(w[at]) + " is not a number (" + need.what + " of '" + of + "')");
            if (v > need.max || v < need.min || (need.min_open && v == need.min))
                return fail(std::string(need.what) + " of '" + of + "' goes from " + (need.min_open ? "above " : "") +
                            number_text(need.min) + " to " + number_text(need.max) + ", not " + quoted_word(w[at]));
            ++at;
            return true;
        };
        auto numbers = [&](std::initializer_list<std::pair<Need, double*>> needs) {
            for (const auto& n : needs)
                if (!number(n.first, key, *n.second))
                    return false;
            return true;
        };
        auto motion = [&](float& field, const Need& need) {
            double v = 0;
            if (!number(need, key, v))
                return false;
            field = static_cast<float>(v);
            return true;
        };
        const bool sensor = key == "lidar" || key == "scanner" || key == "camera";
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
        if (std::find(std::begin(design_words), std::end(design_words), key) != std::end(design_words))
            motion_lines.push_back({motion_kinds().front(), no});
        const Smotion_kind* kind_of_word = nullptr;
        for (const Smotion_kind* k : motion_kinds())
            for (const char* word : k->words)
                if (key == word)
                    kind_of_word = k;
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
            ok = motion(out.motion.steer_linear, {"a linear share", 0, 10, false}) &&
                 motion(out.motion.steer_cubic, {"a cubic share", 0, 10, false});
        } else if (key == "smoothing") {
            ok = motion(out.motion.command_gain, {"a command gain per frame", 0, 1, true}) &&
                 motion(out.motion.wheel_gain, {"a wheel gain per frame", 0, 1, true});
        } else if (sensor) {
            if (at >= w.size())
                return fail("'" + key + "' needs a name");
            const std::string sensor_name = w[at++];
            for (const char c : sensor_name)
                if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'))
                    return fail("the name " + quoted_word(sensor_name) + " takes letters, digits, '_' and '-' only");
            if (sensor_name.size() > 32)
                return fail("the name " + quoted_word(sensor_name) + " is longer than 32 characters");
            for (const Sbeam_description& b : out.beams)
                if (b.name == sensor_name)
                    return fail("a second sensor named '" + sensor_name + "' (the first is line " + std::to_string(b.line) + ")");
            for (const Sscanner_description& s : out.scanners)
                if (s.name == sensor_name)
                    return fail("a second sensor named '" + sensor_name + "' (the first is line " + std::to_string(s.line) + ")");
            for (const Scamera_description& c : out.cameras)
                if (c.name == sensor_name)
                    return fail("a second sensor named '" + sensor_name + "' (the first is line " + std::to_string(c.line) + ")");
            if (static_cast<int>(out.beams.size() + out.scanners.size() + out.cameras.size()) >= robot_limits::max_sensors)
                return fail("more than " + std::to_string(robot_limits::max_sensors) + " sensors");
            if (key == "camera" && static_cast<int>(out.cameras.size()) >= robot_limits::max_cameras)
                return fail("more than " + std::to_string(robot_limits::max_cameras) + " cameras");
            Sbeam_description beam;
            Sscanner_description scan;
            Scamera_description camera;
            beam.name = scan.name = camera.name = sensor_name;
            beam.line = scan.line = camera.line = no;
            bool mounted = false;
            const bool lidar = key == "lidar", picture = key == "camera";
            double* const mount[3] = {lidar ? &beam.forward : picture ? &camera.forward : &scan.forward,
                                      lidar ? &beam.right : picture ? &camera.right : &scan.right,
                                      lidar ? &beam.up : picture ? &camera.up : &scan.up};
            double& range = key == "lidar" ? beam.range : scan.range;
            double& noise = key == "lidar" ? beam.noise : scan.noise;
            unsigned& sees = key == "lidar" ? beam.sees : scan.sees;
            std::vector<std::string> given; // each option stands once, as each word does
            while (at < w.size()) {
                const std::string word = w[at++];
                static const char* const options[] = {"at",    "aim",  "roll", "range", "noise",
                                                      "fov",   "beams", "sees", "size",  "every"};
                if (std::find(std::begin(options), std::end(options), word) != std::end(options)) {
                    if (std::find(given.begin(), given.end(), word) != given.end())
                        return fail("a second " + quoted_word(word) + " in '" + key + " " + sensor_name + "'");
                    given.push_back(word);
                }
                if (word == "at") {
                    if (!number({"forward in mm", -big, big, false}, word, *mount[0]) ||
                        !number({"right in mm", -big, big, false}, word, *mount[1]) ||
                        !number({"up in mm", -big, big, false}, word, *mount[2]))
                        return false;
                    mounted = true;
                } else if (word == "aim" && picture) {
                    // Straight up or down the picture would have no up.
                    if (!number({"a yaw in degrees", -360, 360, false}, word, camera.yaw) ||
                        !number({"a pitch in degrees", -85, 85, false}, word, camera.pitch))
                        return false;
                } else if (word == "fov" && picture) {
                    if (!number({"a field of view in degrees", 10, 170, false}, word, camera.fov))
                        return false;
                } else if (word == "size" && picture) {
                    double width = 0, height = 0;
                    if (!number({"a width in pixels", 8, robot_limits::max_picture_width, false}, word, width) ||
                        !number({"a height in pixels", 8, robot_limits::max_picture_height, false}, word, height))
                        return false;
                    if (width != std::floor(width) || height != std::floor(height))
                        return fail("a picture's size is in whole pixels, not " + quoted_word(w[at - 2]) + " " +
                                    quoted_word(w[at - 1]));
                    camera.width = static_cast<int>(width);
                    camera.height = static_cast<int>(height);
                } else if (word == "every" && picture) {
                    double n = 0;
                    if (!number({"a count of steps", 1, 100000, false}, word, n))
                        return false;
                    if (n != std::floor(n))
                        return fail("a count of steps is a whole number, not " + quoted_word(w[at - 1]));
                    camera.every = static_cast<int>(n);
                } else if (picture && (word == "range" || word == "noise" || word == "sees" || word == "roll" ||
                                       word == "beams")) {
                    return fail("unknown word " + quoted_word(word) + " in '" + key + "'");
                } else if (word == "aim") {
                    if (!number({"a yaw in degrees", -360, 360, false}, word, key == "lidar" ? beam.yaw : scan.yaw))
                        return false;
                    if (key == "lidar" && !number({"a pitch in degrees", -90, 90, false}, word, beam.pitch))
                        return false;
                } else if (word == "roll" && key == "lidar") {
                    if (!number({"a roll in degrees", -360, 360, false}, word, beam.roll))
                        return false;
                } else if (word == "range") {
                    if (!number({"a range in mm", 0, robot_limits::range, true}, word, range))
                        return false;
                } else if (word == "noise") {
                    if (!number({"a deviation in mm", 0, 10000, false}, word, noise))
                        return false;
                } else if (word == "fov" && key == "scanner") {
                    if (!number({"a field of view in degrees", 0, 360, true}, word, scan.fov))
                        return false;
                } else if (word == "beams" && key == "scanner") {
                    double n = 0;
                    if (!number({"a count of beams", 1, robot_limits::max_beams, false}, word, n))
                        return false;
                    if (n != std::floor(n))
                        return fail("a count of beams is a whole number, not " + quoted_word(w[at - 1]));
                    scan.beams = static_cast<int>(n);
                } else if (word == "sees") {
                    sees = 0;
                    while (at < w.size() && (w[at] == "walls" || w[at] == "arch" || w[at] == "robots")) {
                        sees |= w[at] == "walls" ? SEES_WALLS : w[at] == "arch" ? SEES_ARCH : SEES_ROBOTS;
                        ++at;
                    }
                    if (!sees)
                        return fail("'sees' needs walls, arch or robots");
                } else {
                    return fail("unknown word " + quoted_word(word) + " in '" + key + "'");
                }
            }
            if (!mounted)
                return fail("'" + key + " " + sensor_name + "' needs 'at FORWARD RIGHT UP'");
            if (lidar)
                out.beams.push_back(beam);
            else if (picture)
                out.cameras.push_back(camera);
            else
                out.scanners.push_back(scan);
            if (out.beam_count() > robot_limits::max_beams)
                return fail("more than " + std::to_string(robot_limits::max_beams) + " beams in all");
            continue;
        } else {
            return fail("unknown word " + quoted_word(key));
        }
        if (!ok)
            return false;
        if (w.size() > at)
            return fail("unexpected " + quoted_word(w[at]) + " after '" + key + "'");
    }
    if (!any) {
        error = name + ": no robot described (the file is empty)";
        return false;
    }
    const Smotion_kind* chosen = motion_kind(out.motion_kind);
    for (const auto& [kind, line] : motion_lines)
        if (kind != chosen) {
            no = line;
            const std::string& word = lines[static_cast<size_t>(line - 1)][0];
            if (kind == motion_kinds().front())
                return fail("'" + word + "' is the design's motion model's, not " + quoted_word(chosen->word) + "'s");
            return fail("'" + word + "' needs 'motion " + kind->word + "'");
        }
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
        if (std::fabs(forward) > reach_x + size || std::fabs(right) > reach_z + size || up > reach_up + size ||
            -up > reach_down) {
            no = line;
            return true;
        }
        return false;
    };
    for (const Sbeam_description& b : out.beams)
        if (outside(b.forward, b.right, b.up, beam_housing, b.line))
            return fail("'" + b.name + "' is mounted outside the robot by more than its size");
    for (const Sscanner_description& s : out.scanners)
        if (outside(s.forward, s.right, s.up, scanner_housing, s.line))
            return fail("'" + s.name + "' is mounted outside the robot by more than its size");
    for (const Scamera_description& c : out.cameras)
        if (outside(c.forward, c.right, c.up, camera_reach, c.line))
            return fail("'" + c.name + "' is mounted outside the robot by more than its size");
    out.design = same_as_design(out);
    return true;
}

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
        if (text.size() > (1u << 20)) {
            std::fclose(f);
            error = path + ": larger than 1 MB, not a robot description";
            return false;
        }
    }
    const bool read_error = std::ferror(f);
    std::fclose(f);
    if (read_error) {
        error = path + ": cannot be read (is it a folder?)";
        return false;
    }
    std::string stem = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    if (stem.size() > 6 && stem.compare(stem.size() - 6, 6, ".robot") == 0)
        stem.resize(stem.size() - 6);
    if (!parse_robot_description(text, path, out, error))
        return false;
    out.name = out.design ? "design" : stem;
    return true;
}
