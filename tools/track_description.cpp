/*
 * Turns a description's text into a Track_description in one pass, a line at a time, with the
 * first word of each line choosing how the rest is read. Values land straight in the output, over
 * defaults that stay wherever a word is absent. Straights and arcs are appended in file order,
 * which is the order make_layout lays them in. The first problem ends the pass with a message
 * naming the line. Whether the pieces close, cross or leave room for the arch is judged later, in
 * make_layout.
 */
#include "track_description.h"

#include "base/description_words.h"

#include <cerrno>
#include <cmath>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#ifndef ZURIDO_TRACK_FILE
// A build may define the path itself; this fallback is relative, so it resolves against the
// working directory.
#define ZURIDO_TRACK_FILE "tracks/circuit.track"
#endif

namespace zurido_assets {

std::string shipped_track_path() { return ZURIDO_TRACK_FILE; }

bool parse_track_description(const std::string& text, const std::string& name, Track_description& out,
                             std::string& error)
{
    // Clears what an earlier call left, so a reused object gains no stale segments or obstacles.
    // After a failure it holds whatever was read up to the bad line.
    out = Track_description();
    const std::vector<std::vector<std::string>> lines = description_lines(text);
    int no = 0;
    std::map<std::string, int> said; // words that may stand once, and their line
    // Captures the line counter by reference, so the message names the line being read at the time
    // of the call.
    auto fail = [&](const std::string& why) {
        error = name + ", line " + std::to_string(no) + ": " + why;
        return false;
    };
    // A copy, because the arch branch shortens it.
    for (std::vector<std::string> w : lines) {
        // Counted before blank lines are skipped, so reported numbers match the file and start at
        // 1. That leaves 0 free to mean "not given" in close_line and arch_line.
        ++no;
        if (w.empty())
            continue;
        const std::string& key = w[0];
        if (key == "box" || key == "cylinder" || key == "cone") {
            Sobstacle o;
            std::string reason;
            if (!parse_obstacle_words(w, o, reason))
                return fail(reason);
            // Tested before adding, so exactly the limit is accepted and the next one fails.
            if (out.obstacles.size() == obstacle_limits::count)
                return fail("more than " + std::to_string(obstacle_limits::count) + " obstacles");
            o.line = no;
            out.obstacles.push_back(o);
            continue;
        }
        // Numbers the word needs, by name, each checked against its range.
        using Need = Snumber_need;
        // Reads consecutive words starting at index `first`. On failure the error is already set,
        // so callers just return false.
        auto numbers = [&](const std::vector<Need>& needs, std::vector<double>& values, size_t first = 1) {
            values.clear();
            for (size_t i = 0; i < needs.size(); ++i) {
                double v = 0;
                std::string reason;
                if (!read_ranged_number(w, first + i, needs[i], key, v, reason))
                    return fail(reason);
                values.push_back(v);
            }
            return true;
        };
        // Obstacles and settings may still follow 'close'; its bend is worked out from the end of
        // the last piece.
        if (out.close_line && (key == "straight" || key == "arc"))
            return fail("a piece after 'close' (line " + std::to_string(out.close_line) + "): close the circuit last");
        if (key == "corridor" || key == "wall" || key == "start" || key == "arch" || key == "lines" || key == "close") {
            const auto it = said.find(key);
            if (it != said.end())
                return fail("a second '" + key + "' line (the first is line " + std::to_string(it->second) + ")");
            said[key] = no;
        }
        std::vector<double> v;
        if (key == "corridor") {
            if (!numbers({{"a width in mm", 0, track_limits::corridor, true}}, v))
                return false;
            out.corridor = v[0];
        } else if (key == "wall") {
            if (!numbers({{"a height in mm", 0, track_limits::wall_height, true},
                          {"a thickness in mm", 0, track_limits::wall_thickness, true}},
                         v))
                return false;
            out.wall_height = v[0];
            out.wall_thickness = v[1];
        } else if (key == "start") {
            if (!numbers({{"x in mm", -track_limits::ground, track_limits::ground, false},
                          {"z in mm", -track_limits::ground, track_limits::ground, false},
                          {"a heading in degrees", -360, 360, false}},
                         v))
                return false;
            out.start_x = v[0];
            out.start_z = v[1];
            out.start_heading = v[2];
        } else if (key == "straight") {
            if (!numbers({{"a length in mm", 0, track_limits::length, true}}, v))
                return false;
            Track_segment s;
            s.kind = Track_segment::STRAIGHT;
            s.length = v[0];
            s.line = no;
            out.segments.push_back(s);
        } else if (key == "arc") {
            if (!numbers({{"a radius in mm", 0, track_limits::radius, true}, {"an angle in degrees", 0, 360, true}}, v))
                return false;
            // The size test comes first, as w[3] exists only with four words.
            if (w.size() < 4 || (w[3] != "left" && w[3] != "right"))
                return fail("'arc' needs left or right after its angle");
            Track_segment s;
            s.kind = Track_segment::ARC;
            s.radius = v[0];
            // The side becomes the sign: "arc 2000 90 right" stores -90, "left" stores 90.
            s.degrees = w[3] == "left" ? v[1] : -v[1];
            s.line = no;
            out.segments.push_back(s);
        } else if (key == "arch") {
            if (!numbers({{"a distance along the centre line in mm", 0, track_limits::length, false}}, v))
                return false;
            out.arch_at = v[0];
            out.arch_line = no;
            // Optional: width W, height H.
            for (size_t i = 2; i < w.size(); i += 2) {
                if (w[i] != "width" && w[i] != "height")
                    return fail("unknown word " + quoted_word(w[i]) + " (the arch takes width and height)");
                if (i + 1 >= w.size())
                    return fail("'" + w[i] + "' needs a value in mm");
                std::vector<double> x;
                const Need need = w[i] == "width" ? Need{"width", 0, track_limits::arch_width, true}
                                                  : Need{"height", 0, track_limits::arch_height, true};
                if (!numbers({need}, x, i + 1))
                    return false;
                (w[i] == "width" ? out.arch_width : out.arch_height) = x[0];
            }
            w.resize(2);
        } else if (key == "close") {
            if (!numbers({{"the radius of its bend in mm", 0, track_limits::radius, true}}, v))
                return false;
            // Kept apart from the segments; make_layout turns it into pieces.
            out.close_radius = v[0];
            out.close_line = no;
        } else if (key == "lines") {
            if (w.size() < 2 || (w[1] != "on" && w[1] != "off"))
                return fail("'lines' needs on or off");
            out.lines = w[1] == "on";
        } else {
            return fail("unknown word " + quoted_word(key));
        }
        // How many words the line may have, its key included: "straight 500 600" has 3 against 2,
        // so 600 is reported. The arch has checked its own extras, so its limit is its size.
        const size_t used = key == "corridor" || key == "straight" || key == "lines" || key == "close" ? 2
                            : key == "wall"                                         ? 3
                            : key == "start" || key == "arc"                        ? 4
                                                                                    : w.size();
        if (w.size() > used)
            return fail("unexpected " + quoted_word(w[used]) + " after '" + key + "'");
    }
    // make_layout blames this line for arch problems when no 'arch' line was given.
    out.last_line = no;
    // A lone 'close' ends here too, since it adds no segment.
    if (out.segments.empty()) {
        error = name + ": no centre line: give it as straights and arcs" +
                (no == 0 ? std::string(" (the file is empty)") : std::string());
        return false;
    }
    return true;
}

} // namespace zurido_assets
