/*
 * Reads obstacles and opponents from lines of words, writes obstacles back as text, and tests
 * whether one may stand where it is placed. parse_obstacles picks a word parser by each line's
 * first word; that parser resets its output, reads the fixed positions, then takes options in any
 * order but each only once. The first refusal ends the whole read, and the reason travels up to
 * gain the file's name and line number. The placement test turns both the obstacle and the robot's
 * chassis into polygons and looks for an overlap.
 */
#include "world/obstacles.h"

#include "base/archive_entries.h"
#include "base/description_words.h"

#include <cmath>
#include <cstdio>

namespace {

constexpr double pi = 3.14159265358979323846;

using Need = Snumber_need;

bool take_number(const std::vector<std::string>& w, size_t at, const Need& need, double& v, std::string& reason)
{
    // The line's first word goes along with every read, so w must not be empty.
    return read_ranged_number(w, at, need, w[0], v, reason);
}

// Three whole numbers from 0 to 255 after word `at`: a colour.
bool take_colour(const std::vector<std::string>& w, size_t at, unsigned char (&colour)[3], std::string& reason)
{
    // Word at is the option's own name, so the values are the three words after it. A refusal at
    // the second or third leaves the earlier ones already stored.
    for (int k = 0; k < 3; ++k) {
        double c = 0;
        if (!take_number(w, at + 1 + k, {"a colour's red, green and blue, 0 to 255", 0, 255, false}, c, reason))
            return false;
        // The range alone would let 12.5 through, and the cast below would cut it to 12 unnoticed.
        if (c != std::floor(c)) {
            reason = "a colour is three whole numbers from 0 to 255, not " + quoted_word(w[at + 1 + k]);
            return false;
        }
        colour[k] = static_cast<unsigned char>(c);
    }
    return true;
}

} // namespace

bool parse_obstacle_words(const std::vector<std::string>& w, Sobstacle& out, std::string& reason)
{
    // Starting from the defaults means options left out keep them, and nothing remains from an
    // earlier use of out.
    out = Sobstacle();
    if (w.empty() || (w[0] != "box" && w[0] != "cylinder" && w[0] != "cone")) {
        reason = w.empty() ? "no obstacle"
                           : "unknown word " + quoted_word(w[0]) + " (an obstacle is a box, a cylinder, a cone or an opponent)";
        return false;
    }
    const bool box = w[0] == "box";
    out.shape = box ? Sobstacle::BOX : Sobstacle::CYLINDER;
    // A cone is stored as a cylinder with other defaults. They are set before the options are read
    // so that a given height or colour replaces them.
    if (w[0] == "cone") {
        out.colour[0] = 255, out.colour[1] = 110, out.colour[2] = 0;
        out.height = 300;
    }
    const Need place_x{"x in mm", -archive_reach_mm, archive_reach_mm, false};
    const Need place_z{"z in mm", -archive_reach_mm, archive_reach_mm, false};
    const Need size{box ? "a length in mm" : "a diameter in mm", 0, obstacle_limits::size, true};
    const Need across{"a width in mm", 0, obstacle_limits::size, true};
    if (!take_number(w, 1, place_x, out.x, reason) || !take_number(w, 2, place_z, out.z, reason) ||
        !take_number(w, 3, size, out.length, reason))
        return false;
    // Index of the first option: 4 after a diameter, 5 after a box's length and width.
    size_t at = 4;
    if (box) {
        if (!take_number(w, 4, across, out.width, reason))
            return false;
        at = 5;
    } else {
        out.width = out.length;
    }
    bool height = false, heading = false, colour = false;
    while (at < w.size()) {
        const std::string& word = w[at];
        // Points at the flag of the option named, or null for a word that is not allowed here. A
        // heading counts only for a box; for a cylinder or cone it ends as null and is refused.
        bool* said = word == "height" ? &height : word == "heading" && box ? &heading : word == "colour" ? &colour : nullptr;
        if (!said) {
            reason = quoted_word(word) + " after the obstacle's size: its options are height, " +
                     std::string(box ? "heading and colour" : "and colour");
            return false;
        }
        if (*said) {
            reason = "a second '" + word + "'";
            return false;
        }
        *said = true;
        // Each branch steps over the option's name and its values. In "box 0 0 400 200 heading 30
        // colour 1 2 3", at goes from 5 to 7 to 11, the end of the words.
        if (word == "height") {
            if (!take_number(w, at + 1, {"a height in mm", 0, obstacle_limits::height, true}, out.height, reason))
                return false;
            at += 2;
        } else if (word == "heading") {
            if (!take_number(w, at + 1, {"a heading in degrees", -360, 360, false}, out.heading, reason))
                return false;
            at += 2;
        } else {
            if (!take_colour(w, at, out.colour, reason))
                return false;
            at += 4;
        }
    }
    return true;
}

// Checks neither that w has words nor that the first is "opponent"; parse_obstacles has seen to
// both before it calls.
bool parse_opponent_words(const std::vector<std::string>& w, Sopponent& out, std::string& reason)
{
    out = Sopponent();
    double v = 0;
    if (!take_number(w, 1, {"a distance ahead of the start in mm", 0, archive_reach_mm, true}, out.ahead, reason) ||
        !take_number(w, 2, {"a speed in mm/s", 0, 20000, true}, out.speed, reason))
        return false;
    bool said[4] = {false, false, false, false};
    for (size_t at = 3; at < w.size();) {
        const char* const words[4] = {"length", "width", "height", "colour"};
        int k = 0;
        // k becomes the option's place in words, or 4 when it is none of them. The same index
        // serves said and field, so the three lists must keep one order, with colour last.
        while (k < 4 && w[at] != words[k])
            ++k;
        if (k == 4) {
            reason = quoted_word(w[at]) + " after the opponent's speed: its options are length, width, height and colour";
            return false;
        }
        if (said[k]) {
            reason = "a second '" + w[at] + "'";
            return false;
        }
        said[k] = true;
        if (k < 3) {
            double* const field[3] = {&out.length, &out.width, &out.height};
            // Read into v first, so a refused number leaves the field's default in place. Height
            // has its own limit; length and width may go up to 5000 mm.
            if (!take_number(w, at + 1, {"a size in mm", 0, k == 2 ? obstacle_limits::height : 5000, true}, v, reason))
                return false;
            *field[k] = v;
            at += 2;
            continue;
        }
        if (!take_colour(w, at, out.colour, reason))
            return false;
        at += 4;
    }
    return true;
}

bool parse_obstacles(const std::string& text, const std::string& name, std::vector<Sobstacle>& out, std::string& error,
                     std::vector<Sopponent>* opponents)
{
    // Both lists are emptied even if the text is then refused, and after a refusal they hold the
    // entries read before the bad line.
    out.clear();
    if (opponents)
        opponents->clear();
    const std::vector<std::vector<std::string>> lines = description_lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].empty())
            continue;
        if (lines[i][0] == "opponent") {
            Sopponent o;
            // Preset for callers that pass no opponents list: the test below then stops before the
            // parser runs, and this reason is the one reported.
            std::string reason = "an opponent drives in a run (zurido-run or zurido --obstacles), not here";
            if (!opponents || !parse_opponent_words(lines[i], o, reason)) {
                error = name + ", line " + std::to_string(i + 1) + ": " + reason;
                return false;
            }
            if (opponents->size() == 16) {
                error = name + ", line " + std::to_string(i + 1) + ": more than 16 opponents";
                return false;
            }
            // Line numbers count from 1, and rely on description_lines keeping an empty entry for
            // each line without words.
            o.line = static_cast<int>(i + 1);
            opponents->push_back(o);
            continue;
        }
        Sobstacle o;
        std::string reason;
        if (!parse_obstacle_words(lines[i], o, reason)) {
            error = name + ", line " + std::to_string(i + 1) + ": " + reason;
            return false;
        }
        // Checked after parsing and before adding, so exactly the limit is accepted, and a faulty
        // line beyond it is reported for its own fault.
        if (out.size() == obstacle_limits::count) {
            error = name + ", line " + std::to_string(i + 1) + ": more than " + std::to_string(obstacle_limits::count) +
                    " obstacles";
            return false;
        }
        o.line = static_cast<int>(i + 1);
        out.push_back(o);
    }
    return true;
}

std::string obstacles_text(const std::vector<Sobstacle>& obstacles)
{
    std::string out = "# obstacles: box X Z LENGTH WIDTH height H heading DEGREES colour R G B, or cylinder X Z "
                      "DIAMETER height H colour R G B (mm)\n";
    // A double takes at most 24 characters as %.17g, so a box line with its six stays under 190.
    // Seventeen significant digits are enough to tell any double from its neighbours, so no
    // precision is lost in the text.
    char line[256];
    for (const Sobstacle& o : obstacles) {
        if (o.shape == Sobstacle::BOX)
            std::snprintf(line, sizeof line, "box %.17g %.17g %.17g %.17g height %.17g heading %.17g colour %d %d %d\n", o.x,
                          o.z, o.length, o.width, o.height, o.heading, o.colour[0], o.colour[1], o.colour[2]);
        else
            std::snprintf(line, sizeof line, "cylinder %.17g %.17g %.17g height %.17g colour %d %d %d\n", o.x, o.z, o.length,
                          o.height, o.colour[0], o.colour[1], o.colour[2]);
        out += line;
    }
    return out;
}

std::vector<std::pair<double, double>> obstacle_footprint(const Sobstacle& o)
{
    std::vector<std::pair<double, double>> out;
    if (o.shape == Sobstacle::CYLINDER) {
        for (int k = 0; k < 32; ++k) {
            // The heading plays no part for a cylinder, and length is its diameter, hence the
            // half.
            const double a = 2 * pi * k / 32;
            out.push_back({o.x + o.length / 2 * std::cos(a), o.z + o.length / 2 * std::sin(a)});
        }
        return out;
    }
    const double h = o.heading * pi / 180, c = std::cos(h), s = std::sin(h);
    // The corners go round the box in order, as convex_overlap takes neighbouring points for
    // edges. A 400 by 200 box at heading 90 has its first corner at a = 200, b = 100, which turns
    // to x - 100, z + 200.
    for (const auto& corner : {std::make_pair(1, 1), std::make_pair(-1, 1), std::make_pair(-1, -1), std::make_pair(1, -1)}) {
        const double a = corner.first * o.length / 2, b = corner.second * o.width / 2;
        out.push_back({o.x + a * c - b * s, o.z + a * s + b * c});
    }
    return out;
}

namespace {

// Two convex polygons overlap unless an edge of one separates them.
bool convex_overlap(const std::vector<std::pair<double, double>>& p, const std::vector<std::pair<double, double>>& q)
{
    for (const auto* poly : {&p, &q}) {
        const size_t n = poly->size();
        for (size_t i = 0; i < n; ++i) {
            const auto& a = (*poly)[i];
            const auto& b = (*poly)[(i + 1) % n];
            // A normal to the edge, left unscaled because both polygons are projected on the same
            // one. An edge of no length gives (0, 0), which projects everything to 0 and so
            // separates nothing.
            const double nx = b.second - a.second, nz = a.first - b.first;
            double pmin = INFINITY, pmax = -INFINITY, qmin = INFINITY, qmax = -INFINITY;
            for (const auto& v : p) {
                const double d = v.first * nx + v.second * nz;
                pmin = std::fmin(pmin, d), pmax = std::fmax(pmax, d);
            }
            for (const auto& v : q) {
                const double d = v.first * nx + v.second * nz;
                qmin = std::fmin(qmin, d), qmax = std::fmax(qmax, d);
            }
            // Strict, so polygons that only touch count as overlapping: spans 0 to 10 and 10 to 20
            // are not apart.
            if (pmax < qmin || qmax < pmin)
                return false;
        }
    }
    return true;
}

} // namespace

std::string obstacle_misplaced(const Sobstacle& o, const double (&circuit)[4], double x, double z, double heading,
                               double length, double width)
{
    // Tests the centre only, not the footprint. Written as a negated whole so that a coordinate
    // that is not a number counts as outside.
    if (!(o.x >= circuit[0] && o.x <= circuit[2] && o.z >= circuit[1] && o.z <= circuit[3]))
        return "the obstacle at x " + number_text(o.x) + ", z " + number_text(o.z) + " lies outside the circuit (x " +
               number_text(circuit[0]) + " to " + number_text(circuit[2]) + ", z " + number_text(circuit[1]) + " to " +
               number_text(circuit[3]) + ")";
    Sobstacle chassis;
    // The chassis borrows the obstacle type, whose default shape is a box, so its corners are
    // turned by the same code and the same heading convention. Its centre is taken to be at (x,
    // z).
    chassis.x = x, chassis.z = z, chassis.heading = heading, chassis.length = length, chassis.width = width;
    if (convex_overlap(obstacle_footprint(o), obstacle_footprint(chassis)))
        return "the obstacle at x " + number_text(o.x) + ", z " + number_text(o.z) + " stands on the robot's start";
    return "";
}
