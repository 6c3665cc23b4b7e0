// Binary STL writer shared by the archive tool and the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zurido_assets {

struct Stl_vec3 {
    float x, y, z;
};

/// One binary STL record: facet normal, three vertices in file order, attribute word.
struct Stl_triangle {
    Stl_vec3 normal;
    Stl_vec3 v1, v2, v3;
    uint16_t attribute = 0;
};

/// Binary STL bytes: 80-byte header (text padded with zeros), the triangle count, the records.
std::string write_binary_stl(const std::vector<Stl_triangle>& triangles,
                             const std::string& header = "binary STL");

/// As above but with `count` written into the count field whatever the records hold
/// (for files that lie about their size).
std::string write_binary_stl_with_count(const std::vector<Stl_triangle>& triangles,
                                        uint32_t count, const std::string& header);

} // namespace zurido_assets
