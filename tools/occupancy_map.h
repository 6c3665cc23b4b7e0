// Occupancy-grid maps as a ROS map server reads and writes them: a YAML file and an image
// (PNG, or PGM), turned into walls of few boxes.
//
// Axes: the map's x and y (metres, REP 103: x forward, y left, yaw counter-clockwise from x)
// are the world's x and z (millimetres): world x = 1000 · map x, world z = 1000 · map y, and a
// heading in degrees from +x toward +z is the map's yaw in degrees.
#pragma once

#include "stl_writer.h"
#include "track_model.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zurido_assets {

/// What the map's YAML says.
struct Map_yaml {
    std::string image;              ///< as written, relative to the YAML's folder unless absolute
    double resolution = 0;          ///< metres per pixel
    double origin_x = 0, origin_y = 0, origin_yaw = 0; ///< the lower-left pixel's corner, metres and radians
    bool negate = false;
    double occupied_thresh = 0.65, free_thresh = 0.196;
    std::string mode = "trinary";   ///< trinary, scale or raw
};

/// Reads the YAML's text; false with "NAME, line N: reason" (or "NAME: reason") for text that
/// is not YAML, a missing `image` or `resolution`, a resolution not above 0, an origin that
/// is not three numbers, thresholds outside 0..1 or a free threshold above the occupied one,
/// an unknown mode.
bool parse_map_yaml(const std::string& text, const std::string& name, Map_yaml& out, std::string& error);

/// An image's grey levels (RGB as the mean of its channels), row 0 at the top.
struct Grey_image {
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
};
/// The most pixels an image may have, and the most on a side.
constexpr long long max_map_pixels = 64LL * 1024 * 1024;
constexpr int max_map_side = 16384;

/// Decodes PNG (by libpng) or binary PGM (P5, 8 or 16 bit) bytes. False with "NAME: reason"
/// for bytes that are neither, are cut short, or exceed the size above.
bool decode_map_image(const std::string& bytes, const std::string& name, Grey_image& out, std::string& error);

/// Each cell: free, occupied or unknown, as the map server classifies it.
enum class Cell : std::uint8_t { free, occupied, unknown };
std::vector<Cell> classify(const Grey_image& image, const Map_yaml& map);

/// Walls from a map: where free cells meet cells that are not (occupied, or unknown: the
/// map's outside, and the image's edge), a wall `height` mm high, its face along that border
/// through the middles of the cells' edges, straightened within three quarters of a cell, and
/// `depth` mm thick behind it (at most half a cell). When they would take more than
/// `max_segments` pieces, the cells are merged by 2, 4, ... (a merged cell is free where all
/// its cells are) until they fit; `cell_m` says the cell size used.
struct Map_walls {
    std::vector<Stl_triangle> triangles;
    size_t segments = 0;
    double cell_m = 0;
};
constexpr size_t max_map_segments = 20000;
Map_walls map_walls(const std::vector<Cell>& cells, const Grey_image& image, const Map_yaml& map, double height,
                    double depth, size_t max_segments = max_map_segments);

/// The cell a map point (m) lies in; false: outside the image.
bool cell_at(const Grey_image& image, const Map_yaml& map, double x, double y, int& column, int& row);

/// From a free cell, how far (mm) the free cells reach to the left (+) and right (-) of a
/// direction `heading` degrees: where a lap line across the track ends.
void free_reach(const std::vector<Cell>& cells, const Grey_image& image, const Map_yaml& map, const Vec2& world_at,
                double heading, double& left, double& right);

} // namespace zurido_assets
