// The shipped circuit: its centre line, corridor and the meshes the archive carries.
// All figures in millimetres, in world coordinates (X-Z ground plane, Y up).
#pragma once

#include "stl_writer.h"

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
};

/// The circuit: starts at (8600, -5000) heading world -X, runs through the arch at x = 2600.
/// Bends are sampled every 3 degrees; `max_step` > 0 also caps every sample interval (mm),
/// which only makes the same walls out of more triangles.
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
