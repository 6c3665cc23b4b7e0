// A circuit described in a small text file: corridor, walls, the centre line as straights and
// arcs from the start, where the arch stands, and whether lines are painted.
#pragma once

#include "base/archive_entries.h"

#include "base/description_words.h"
#include "world/obstacles.h"

#include <string>
#include <vector>

namespace zurido_assets {

struct Track_segment {
    enum Kind { STRAIGHT, ARC } kind = STRAIGHT;
    double length = 0;  ///< STRAIGHT, mm
    double radius = 0;  ///< ARC, mm
    double degrees = 0; ///< ARC, positive turns left
    int line = 0;       ///< where it stands in the file
};

struct Track_description {
    double corridor = 1400;      ///< wall face to wall face, mm
    double wall_height = 150;
    double wall_thickness = 60;
    double start_x = 8600, start_z = -5000;
    double start_heading = 180;  ///< degrees from +x toward +z: the direction of travel
    std::vector<Track_segment> segments;
    double arch_at = 6000;       ///< along the centre line from the start, mm
    double arch_width = 0;       ///< between the posts' inner faces; 0: the corridor and walls and 80 mm
    double arch_height = 440;    ///< underside of the cross-beam
    bool lines = true;
    int arch_line = 0, last_line = 0;
    double close_radius = 0;     ///< `close R`: the tool adds a straight, a bend of R and a straight; 0: none
    int close_line = 0;
    std::vector<Sobstacle> obstacles; ///< `box`, `cylinder` and `cone` lines
};

/// The largest values a description may give. The floor follows the circuit; its coordinates
/// stay within a kilometre of the origin, where the engine's floats still hold a tenth of a
/// millimetre.
namespace track_limits {
constexpr double ground = archive_reach_mm; ///< |x|, |z| of anything on it
constexpr double corridor = 10000;
constexpr double wall_height = 3000;
constexpr double wall_thickness = 2000;
constexpr double length = 1000000;       ///< a straight, the arch's distance
constexpr double radius = 60000;
constexpr double arch_width = 30000;
constexpr double arch_height = 3000;
} // namespace track_limits

/// Reads a description. False with "NAME, line N: reason" for the first problem.
bool parse_track_description(const std::string& text, const std::string& name, Track_description& out,
                             std::string& error);

/// The description of the shipped circuit, from the source tree.
std::string shipped_track_path();

} // namespace zurido_assets
