/*
 * Turns zip archives into maps from entry name to bytes and back, and builds a box-shaped binary
 * STL that can stand in for one entry. Failing to open an archive, add an entry or write the
 * result throws, whereas an entry that cannot be looked up or opened while reading is left out of
 * the map.
 */
#include "support/archive.h"

#include <stdexcept>
#include <vector>
#include <zip.h>

namespace test_support {

std::map<std::string, std::string> read_archive(const std::string& path)
{
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!z)
        throw std::runtime_error("cannot open " + path);
    std::map<std::string, std::string> out;
    const zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        if (zip_stat_index(z, i, 0, &st) != 0)
            continue;
        std::string bytes(st.size, '\0');
        zip_file_t* f = zip_fopen_index(z, i, 0);
        if (!f)
            continue;
        if (st.size)
            zip_fread(f, &bytes[0], st.size);
        zip_fclose(f);
        out[st.name] = bytes;
    }
    zip_close(z);
    return out;
}

void write_archive(const std::string& path, const std::map<std::string, std::string>& entries)
{
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z)
        throw std::runtime_error("cannot create " + path);
    for (const auto& e : entries) {
        // The final 0 leaves ownership of the bytes with `entries`: libzip reads them only in
        // zip_close, so the map must stay unchanged until then.
        zip_source_t* src = zip_source_buffer(z, e.second.data(), e.second.size(), 0);
        if (!src || zip_file_add(z, e.first.c_str(), src, ZIP_FL_OVERWRITE) < 0) {
            zip_discard(z);
            throw std::runtime_error("cannot add " + e.first);
        }
    }
    // A failed zip_close leaves the handle open, so it still has to be discarded.
    if (zip_close(z) != 0) {
        zip_discard(z);
        throw std::runtime_error("cannot write " + path);
    }
}

std::vector<zurido_assets::Stl_triangle> box_triangles(const zurido_assets::Stl_vec3 (&c)[8])
{
    // Each face is a loop of four corners, split along a diagonal from its first: {0, 4, 5, 1}
    // gives triangles 0-4-5 and 0-5-1.
    const int faces[6][4] = {{0, 1, 2, 3}, {4, 7, 6, 5}, {0, 4, 5, 1}, {1, 5, 6, 2}, {2, 6, 7, 3}, {3, 7, 4, 0}};
    std::vector<zurido_assets::Stl_triangle> t;
    for (const auto& f : faces) {
        zurido_assets::Stl_triangle a, b;
        a.normal = b.normal = {0, 0, 0};
        a.v1 = c[f[0]], a.v2 = c[f[1]], a.v3 = c[f[2]];
        b.v1 = c[f[0]], b.v2 = c[f[2]], b.v3 = c[f[3]];
        t.push_back(a);
        t.push_back(b);
    }
    return t;
}

std::string border_box_stl(float x0, float x1, float z0, float z1)
{
    // Undoes the placement on loading: world y from 10 to 160 is stored as 0 to 150, and a face at
    // z = 300 as -300.
    auto v = [](float x, float y, float z) { return zurido_assets::Stl_vec3{x, y - 10, -z}; };
    const float y0 = 10, y1 = 160;
    const zurido_assets::Stl_vec3 c[8] = {v(x0, y0, z0), v(x1, y0, z0), v(x1, y0, z1), v(x0, y0, z1),
                                          v(x0, y1, z0), v(x1, y1, z0), v(x1, y1, z1), v(x0, y1, z1)};
    return zurido_assets::write_binary_stl(box_triangles(c));
}

} // namespace test_support
