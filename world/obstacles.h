// Obstacles on the track: boxes (a parked car, a crate) and upright cylinders (a cone's
// footprint), each with its place, size, heading and colour, in world millimetres. They come
// from an archive's "obstacles.txt", a track description's lines, or a file for one run; the
// scene makes each a track element that sensors see and robots touch as walls.
#pragma once

#include <string>
#include <vector>

struct Sobstacle {
    enum Eshape { BOX, CYLINDER } shape = BOX;
    double x = 0, z = 0;       ///< its centre on the floor, mm
    double length = 0;         ///< a box: along its heading; a cylinder: its diameter
    double width = 0;          ///< a box: across it; a cylinder: its diameter
    double height = 150;
    double heading = 0;        ///< degrees from +x toward +z (a box's length lies along it)
    unsigned char colour[3] = {208, 160, 96};
    int line = 0;              ///< where the file gives it
};

/// A car-sized box that drives along the circuit's centre line at a set speed, from a set
/// distance ahead of robot 0's start, as a head-to-head race's bot cars do.
struct Sopponent {
    double ahead = 0;                 ///< mm along the centre line from robot 0's start
    double speed = 0;                 ///< mm/s
    double length = 460, width = 200, height = 150;
    unsigned char colour[3] = {40, 90, 220};
    int line = 0;
};

namespace obstacle_limits {
constexpr std::size_t count = 1000;
constexpr double size = 20000;   ///< a length, width or diameter, mm
constexpr double height = 3000;
} // namespace obstacle_limits

/// One line's obstacle from its words (the first "box", "cylinder" or "cone"):
///     box X Z LENGTH WIDTH [height H] [heading DEGREES] [colour R G B]
///     cylinder X Z DIAMETER [height H] [colour R G B]     ("cone" is a cylinder, orange)
/// False with the reason for anything else.
bool parse_obstacle_words(const std::vector<std::string>& words, Sobstacle& out, std::string& reason);
/// One line's opponent from its words (the first "opponent"):
///     opponent AHEAD SPEED [length L] [width W] [height H] [colour R G B]
bool parse_opponent_words(const std::vector<std::string>& words, Sopponent& out, std::string& reason);
/// Every line of a file of obstacles (`#` comments); `opponent` lines too where `opponents` is
/// given. False with "NAME, line N: reason".
bool parse_obstacles(const std::string& text, const std::string& name, std::vector<Sobstacle>& out, std::string& error,
                     std::vector<Sopponent>* opponents = nullptr);
/// The text `parse_obstacles` reads back, for an archive.
std::string obstacles_text(const std::vector<Sobstacle>& obstacles);

/// The obstacle's footprint on the floor, as its corners (a cylinder's as the 32-gon its mesh has: the engine's cylinder of 16 has 32 sides), mm.
std::vector<std::pair<double, double>> obstacle_footprint(const Sobstacle& o);
/// Why an obstacle cannot stand on a circuit whose walls lie within `circuit` (min x, min z,
/// max x, max z) with a robot whose chassis (`length` x `width` mm) starts at (x, z) heading
/// `heading` degrees: outside the circuit, or over the start. Empty when it can.
std::string obstacle_misplaced(const Sobstacle& o, const double (&circuit)[4], double x, double z, double heading,
                               double length, double width);
