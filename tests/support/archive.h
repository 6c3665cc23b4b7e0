// Reading and writing zip archives for tests that need a changed resource archive.
#pragma once

#include "stl_writer.h"

#include <map>
#include <string>
#include <vector>

namespace test_support {

/// Every entry of a zip file, by name.
std::map<std::string, std::string> read_archive(const std::string& path);
/// Writes a zip file holding exactly `entries`.
void write_archive(const std::string& path, const std::map<std::string, std::string>& entries);

/// The twelve triangles of a box: corners 0 to 3 around its bottom, 4 to 7 above them.
std::vector<zurido_assets::Stl_triangle> box_triangles(const zurido_assets::Stl_vec3 (&corners)[8]);

/// Binary STL of a box 150 high standing on the ground, from x0 to x1 and z0 to z1 in world
/// coordinates once loaded as the border (the loader negates z, the node stands at y = 10).
std::string border_box_stl(float x0, float x1, float z0, float z1);

} // namespace test_support
