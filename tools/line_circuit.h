// Circuits as teams bring them: a centre line with the track's width on each side, and a race
// line with its speed profile, in the map's own metres (x, y; the world's x and z in mm).
#pragma once

#include "stl_writer.h"
#include "track_model.h"

#include <string>
#include <vector>

namespace zurido_assets {

/// One point of a centre line: `x_m, y_m, w_tr_right_m, w_tr_left_m`.
struct Centre_point {
    double x, y, right, left;
};

/// One point of a race line: `s_m; x_m; y_m; psi_rad; kappa_radpm; vx_mps; ax_mps2`.
struct Race_point {
    double s, x, y, psi, kappa, vx, ax;
};

/// Limits on what a file may hold: its points, how far from the origin, how wide.
constexpr size_t max_line_points = 200000;
constexpr double max_line_coordinate_m = 1000;
constexpr double max_track_width_m = 50;

/// Reads a centre line: one point a line, fields split by commas (or semicolons), `#` starts a
/// comment, a first line of names only is a header. False with "NAME, line N: reason" for a
/// line of another number of fields, a field that is not a plain number, a coordinate beyond
/// 1000 m, a width that is not above 0 (or above 50 m), fewer than 3 points or too many.
bool parse_centre_line_csv(const std::string& text, const std::string& name, std::vector<Centre_point>& out,
                           std::string& error);
/// Reads a race line the same way (semicolons, or commas): seven fields a point.
bool parse_race_line_csv(const std::string& text, const std::string& name, std::vector<Race_point>& out,
                         std::string& error);

/// A circuit built around a centre line, in world millimetres.
struct Line_circuit {
    std::vector<Stl_triangle> walls;      ///< the walls' triangles, for the walls' node
    std::vector<Stl_triangle> gate;       ///< the lap gate's box across the track, for its node
    std::vector<Stl_triangle> line;       ///< the painted lap line, for the lines' nodes
    std::vector<Vec2> centre;             ///< from the robot's start, in the direction of travel
    Vec2 start{0, 0};                     ///< where the robot starts
    double start_heading = 0;             ///< degrees from +x toward +z
    Vec2 gate_at{0, 0};                   ///< the lap line: the centre line's first point
    double gate_heading = 0;
    double gate_left = 0, gate_right = 0; ///< the track's edges there, mm (right negative)
    double length = 0;                    ///< of one lap along the centre line, mm
};

/// How the walls stand: as for track descriptions.
struct Wall_shape {
    double height = 150, thickness = 60;
};

/// How far (mm) a wall's face may stand from the offset it follows where points are left out
/// of it: a straight or a gentle bend needs few.
constexpr double wall_tolerance = 2;

/// How far behind the lap line the robot starts (mm, at most a quarter of the lap): far enough
/// that it crosses the line after the lap gate has opened, one second after the start.
constexpr double start_behind_line = 8000;

/// The walls at the given widths on each side (where a tight bend would fold a wall over
/// itself, the fold is cut off, so that no wall stands inside the track), the lap gate and
/// its painted line across the track at the first point, the start behind it. False with
/// "NAME: reason" for a centre line that crosses itself.
bool build_line_circuit(const std::vector<Centre_point>& points, const Wall_shape& walls, const std::string& name,
                        Line_circuit& out, std::string& error);

/// A lap line across the track at `at` heading `heading` degrees, `left` mm to the left and
/// `right` mm (negative) to the right: the gate's box for its node (posed at `at`, 0 up,
/// turned by -heading; or at `gate_node`, turned by `gate_turn`, where given), the painted
/// line for the lines' node (at `at`, 2 up, turned by -heading).
void lap_line_meshes(const Vec2& at, double heading, double left, double right, std::vector<Stl_triangle>& gate,
                     std::vector<Stl_triangle>& line, const double* gate_node = nullptr, double gate_turn = 0);

/// The offset of a closed polyline with its folds cut: each point moved `width[i]` mm along its
/// left normal (negative: to the right), and where the result crosses itself near by, the loop
/// between the crossings removed.
std::vector<Vec2> offset_without_folds(const std::vector<Vec2>& line, const std::vector<double>& width);

/// A closed polyline with the points left out that lie within `tolerance` of the line through
/// the points kept (Douglas and Peucker's rule).
std::vector<Vec2> simplified(const std::vector<Vec2>& line, double tolerance);

/// The first crossing of two segments of a closed polyline that do not share an end; false
/// when it crosses nowhere.
bool polyline_crosses_itself(const std::vector<Vec2>& line, size_t& first, size_t& second, Vec2& at);

} // namespace zurido_assets
