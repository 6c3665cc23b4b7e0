/*
 * Serialises triangles into an in-memory string, appending fields in file order, with floats going
 * through the same integer writer as the count.
 */
#include "stl_writer.h"

#include <cstring>

namespace zurido_assets {

namespace {

void put_u32(std::string& out, uint32_t v)
{
    // Shifting puts the lowest byte first whatever the host's byte order: 0x01020304 goes out as
    // 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_f32(std::string& out, float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    put_u32(out, bits);
}

void put_vec(std::string& out, const Stl_vec3& v)
{
    put_f32(out, v.x);
    put_f32(out, v.y);
    put_f32(out, v.z);
}

} // namespace

std::string write_binary_stl_with_count(const std::vector<Stl_triangle>& triangles,
                                        uint32_t count, const std::string& header)
{
    std::string out(80, '\0');
    // A longer header is cut at 80 bytes and a shorter one leaves zeros behind it, so the count
    // starts at offset 80 either way.
    std::memcpy(&out[0], header.data(), header.size() < 80 ? header.size() : 80);
    out.reserve(84 + 50 * triangles.size());
    put_u32(out, count);
    for (const Stl_triangle& t : triangles) {
        put_vec(out, t.normal);
        put_vec(out, t.v1);
        put_vec(out, t.v2);
        put_vec(out, t.v3);
        out.push_back(static_cast<char>(t.attribute & 0xFF));
        out.push_back(static_cast<char>(t.attribute >> 8));
    }
    return out;
}

std::string write_binary_stl(const std::vector<Stl_triangle>& triangles, const std::string& header)
{
    return write_binary_stl_with_count(triangles, static_cast<uint32_t>(triangles.size()), header);
}

} // namespace zurido_assets
