// The shipped circuit: its centre line, corridor and the meshes the archive carries.
// All figures in millimetres, in world coordinates (X-Z ground plane, Y up).
#pragma once

#include "stl_writer.h"
#include "track_description.h"

#include <string>
#include <vector>

namespace zurido_assets {

struct Vec2 {
    double x, z;
};

struct Track_layout {
    std::vector<Vec2> centre;      ///< closed centre line samples (last joins first)
    std::vector<Vec2> left_normal; ///< unit normal to the driver's left at each sample
    double corridor_width = 0;     ///< wall face to wall face
    double wall_thickness = 0;
    double wall_height = 0;        ///< above the wall's base
    double length = 0;             ///< centre-line length of one lap
    std::vector<int> sample_line;  ///< the description's line that laid each sample
    Vec2 start{8600, -5000};
    double start_heading = 180;    ///< degrees from +x toward +z
    Vec2 arch{2600, -5000};        ///< where the arch stands on the centre line
    double arch_heading = 180;     ///< the direction of travel there
    double arch_width = 0;         ///< between the posts' inner faces
    double arch_height = 440;      ///< underside of the cross-beam
    Vec2 green{8500, -5000};       ///< the start line, 100 mm ahead of the start
    double green_heading = 180;
    bool lines = true;
    std::string closed_with; ///< `close R`: the pieces the tool added, as description lines
};

/// Lays out a description: bends sampled every 3 degrees; `max_step` > 0 also caps every
/// sample interval (mm), which only makes the same walls out of more triangles. False with
/// "NAME, line N: reason" when the centre line does not close, the walls cross, the track
/// leaves the ground or the arch does not span the corridor.
bool make_layout(const Track_description& d, const std::string& name, double max_step, Track_layout& out,
                 std::string& error);

/// The shipped circuit, from its description in the source tree: starts at (8600, -5000)
/// heading world -X and runs through the arch at x = 2600.
Track_layout make_circuit(double max_step = 0);

struct Track_meshes {
    std::vector<Stl_triangle> border;      ///< "bordure v2.STL"
    std::vector<Stl_triangle> black_line;  ///< "ligne noire v2.STL"
    std::vector<Stl_triangle> white_line;  ///< "ligne blanche v2.STL"
    std::vector<Stl_triangle> arch;        ///< "arche.STL"
    std::vector<Stl_triangle> line;        ///< "ligne.STL" (start and finish lines share it)
};

/// Meshes in file coordinates: loaded by the program and placed at the nodes' fixed offsets,
/// they land at the world positions the layout describes.
Track_meshes build_track_meshes(const Track_layout& layout);

} // namespace zurido_assets
