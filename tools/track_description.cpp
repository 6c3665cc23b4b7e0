#include "track_description.h"

#include "input/console_text.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#ifndef ZURIDO_TRACK_FILE
#define ZURIDO_TRACK_FILE "tracks/circuit.track"
#endif

namespace zurido_assets {

std::string shipped_track_path() { return ZURIDO_TRACK_FILE; }

namespace {

bool read_number(const std::string& word, double& out)
{
    if (word.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtod(word.c_str(), &end);
    return *end == 0 && errno != ERANGE && std::isfinite(out);
}

} // namespace

bool parse_track_description(const std::string& text, const std::string& name, Track_description& out,
                             std::string& error)
{
    out = Track_description();
    std::istringstream in(text);
    std::string line;
    int no = 0;
    bool have_start = false;
    // The file's words go to the console escaped and cut, as every refusal shows them.
    auto fail = [&](const std::string& why) {
        error = name + ", line " + std::to_string(no) + ": " + console_text(why, 300);
        return false;
    };
    while (std::getline(in, line)) {
        ++no;
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;)
            w.push_back(word);
        if (w.empty())
            continue;
        const std::string& key = w[0];
        // Numbers the word needs, by name, each checked.
        auto numbers = [&](const std::vector<const char*>& names, std::vector<double>& values, size_t first = 1) {
            values.clear();
            for (size_t i = 0; i < names.size(); ++i) {
                if (first + i >= w.size())
                    return fail("'" + key + "' needs " + names[i]);
                double v = 0;
                if (!read_number(w[first + i], v))
                    return fail("'" + w[first + i] + "' is not a number (" + names[i] + " of '" + key + "')");
                values.push_back(v);
            }
            return true;
        };
        auto positive = [&](double v, const char* what) {
            return v > 0 ? true : fail(std::string(what) + " must be positive, not " + w[1]);
        };
        std::vector<double> v;
        if (key == "corridor") {
            if (!numbers({"a width in mm"}, v) || !positive(v[0], "the corridor's width"))
                return false;
            out.corridor = v[0];
        } else if (key == "wall") {
            if (!numbers({"a height in mm", "a thickness in mm"}, v) || !positive(v[0], "the wall's height") ||
                !(v[1] > 0 || fail("the wall's thickness must be positive, not " + w[2])))
                return false;
            out.wall_height = v[0];
            out.wall_thickness = v[1];
        } else if (key == "start") {
            if (!numbers({"x in mm", "z in mm", "a heading in degrees"}, v))
                return false;
            out.start_x = v[0];
            out.start_z = v[1];
            out.start_heading = v[2];
            have_start = true;
        } else if (key == "straight") {
            if (!numbers({"a length in mm"}, v) || !positive(v[0], "a straight's length"))
                return false;
            Track_segment s;
            s.kind = Track_segment::STRAIGHT;
            s.length = v[0];
            s.line = no;
            out.segments.push_back(s);
        } else if (key == "arc") {
            if (!numbers({"a radius in mm", "an angle in degrees"}, v))
                return false;
            if (w.size() < 4 || (w[3] != "left" && w[3] != "right"))
                return fail("'arc' needs left or right after its angle");
            if (!(v[0] > 0))
                return fail("a radius must be positive, not " + w[1]);
            if (!(v[1] > 0 && v[1] <= 360))
                return fail("an arc's angle goes from above 0 to 360 degrees, not " + w[2]);
            Track_segment s;
            s.kind = Track_segment::ARC;
            s.radius = v[0];
            s.degrees = w[3] == "left" ? v[1] : -v[1];
            s.line = no;
            out.segments.push_back(s);
            w.resize(3); // the side is read
            w.push_back("side");
        } else if (key == "arch") {
            if (!numbers({"a distance along the centre line in mm"}, v))
                return false;
            if (v[0] < 0)
                return fail("the arch's distance along the centre line must not be negative, not " + w[1]);
            out.arch_at = v[0];
            out.arch_line = no;
            // Optional: width W, height H.
            for (size_t i = 2; i < w.size(); i += 2) {
                double x = 0;
                if (w[i] != "width" && w[i] != "height")
                    return fail("unknown word '" + w[i] + "' (the arch takes width and height)");
                if (i + 1 >= w.size())
                    return fail("'" + w[i] + "' needs a value in mm");
                if (!read_number(w[i + 1], x))
                    return fail("'" + w[i + 1] + "' is not a number (" + w[i] + " of 'arch')");
                (w[i] == "width" ? out.arch_width : out.arch_height) = x;
            }
            w.resize(2);
        } else if (key == "lines") {
            if (w.size() < 2 || (w[1] != "on" && w[1] != "off"))
                return fail("'lines' needs on or off");
            out.lines = w[1] == "on";
        } else {
            return fail("unknown word '" + key + "'");
        }
        const size_t used = key == "corridor" || key == "straight" || key == "lines" ? 2
                            : key == "wall"                                         ? 3
                            : key == "start" || key == "arc"                        ? 4
                                                                                    : w.size();
        if (w.size() > used)
            return fail("unexpected '" + w[used] + "' after '" + key + "'");
    }
    out.last_line = no;
    if (out.segments.empty()) {
        no = out.last_line;
        return fail("no centre line: give it as straights and arcs");
    }
    (void)have_start;
    return true;
}

} // namespace zurido_assets
