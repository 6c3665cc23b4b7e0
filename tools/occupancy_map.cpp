#include "occupancy_map.h"
#include "line_circuit.h"
#include "mesh_builder.h"

#include <png.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>

namespace zurido_assets {

namespace {

std::string at_line(const std::string& name, const YAML::Mark& mark)
{
    return mark.line >= 0 ? name + ", line " + std::to_string(mark.line + 1) + ": " : name + ": ";
}

// A scalar as a number; false for anything else (yaml-cpp's conversion also takes ".inf").
bool number(const YAML::Node& node, double& value)
{
    if (!node.IsScalar())
        return false;
    const std::string& s = node.Scalar();
    if (s.empty() || s.find_first_not_of("0123456789+-.eE") != std::string::npos)
        return false;
    char* end = nullptr;
    value = std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size() && std::isfinite(value);
}

bool read_yaml(const std::string& text, const std::string& name, Map_yaml& out, std::string& error)
{
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::Exception& e) {
        error = at_line(name, e.mark) + "not YAML: " + e.msg;
        return false;
    }
    if (!root.IsMap()) {
        error = name + ": not a map's YAML (a mapping with image, resolution and origin)";
        return false;
    }
    const YAML::Node image = root["image"], resolution = root["resolution"];
    if (!image || !image.IsScalar() || image.Scalar().empty()) {
        error = name + ": no image (the map's picture file)";
        return false;
    }
    out.image = image.Scalar();
    if (!resolution) {
        error = name + ": no resolution (metres per pixel)";
        return false;
    }
    if (!number(resolution, out.resolution) || !(out.resolution > 0) || out.resolution > 100) {
        error = at_line(name, resolution.Mark()) + "the resolution is not a number of metres per pixel above 0 (and at most 100)";
        return false;
    }
    if (const YAML::Node origin = root["origin"]) {
        double v[3];
        if (!origin.IsSequence() || origin.size() != 3 || !number(origin[0], v[0]) || !number(origin[1], v[1]) ||
            !number(origin[2], v[2]) || std::fabs(v[0]) > 1000 || std::fabs(v[1]) > 1000 || std::fabs(v[2]) > 100) {
            error = at_line(name, origin.Mark()) + "the origin is not [x, y, yaw] in metres (within 1000) and radians";
            return false;
        }
        out.origin_x = v[0], out.origin_y = v[1], out.origin_yaw = v[2];
    }
    if (const YAML::Node negate = root["negate"]) {
        double v = 0;
        const std::string s = negate.IsScalar() ? negate.Scalar() : "";
        if (s == "true" || s == "false")
            v = s == "true";
        else if (!number(negate, v) || (v != 0 && v != 1)) {
            error = at_line(name, negate.Mark()) + "negate is 0 or 1";
            return false;
        }
        out.negate = v == 1;
    }
    for (auto field : {std::make_pair("occupied_thresh", &out.occupied_thresh), std::make_pair("free_thresh", &out.free_thresh)})
        if (const YAML::Node node = root[field.first])
            if (!number(node, *field.second) || *field.second < 0 || *field.second > 1) {
                error = at_line(name, node.Mark()) + field.first + " is a number from 0 to 1";
                return false;
            }
    if (out.free_thresh > out.occupied_thresh) {
        error = name + ": free_thresh is above occupied_thresh";
        return false;
    }
    if (const YAML::Node mode = root["mode"]) {
        out.mode = mode.IsScalar() ? mode.Scalar() : "";
        if (out.mode != "trinary" && out.mode != "scale" && out.mode != "raw") {
            error = at_line(name, mode.Mark()) + "mode is trinary, scale or raw";
            return false;
        }
    }
    return true;
}

bool size_allowed(long long width, long long height, const std::string& name, std::string& error)
{
    if (width > 0 && height > 0 && width <= max_map_side && height <= max_map_side && width * height <= max_map_pixels)
        return true;
    error = name + ": " + std::to_string(width) + " x " + std::to_string(height) +
            " pixels: an image has 1 to 16384 pixels on a side and at most 64 Mpixels";
    return false;
}

bool decode_png(const std::string& bytes, const std::string& name, Grey_image& out, std::string& error)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        error = name + ": not a PNG image that can be read (" + image.message + ")";
        png_image_free(&image);
        return false;
    }
    if (!size_allowed(image.width, image.height, name, error)) {
        png_image_free(&image);
        return false;
    }
    const bool colour = (image.format & PNG_FORMAT_FLAG_COLOR) != 0;
    image.format = colour ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    std::vector<std::uint8_t> buffer(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, buffer.data(), 0, nullptr)) {
        error = name + ": the PNG image is cut short or damaged (" + image.message + ")";
        png_image_free(&image);
        return false;
    }
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    if (!colour) {
        out.pixels = std::move(buffer);
    } else {
        // The map server takes a colour pixel's shade as the mean of its channels.
        out.pixels.resize(static_cast<size_t>(out.width) * out.height);
        for (size_t i = 0; i < out.pixels.size(); ++i)
            out.pixels[i] = static_cast<std::uint8_t>((buffer[3 * i] + buffer[3 * i + 1] + buffer[3 * i + 2] + 1) / 3);
    }
    png_image_free(&image);
    return true;
}

// Binary PGM: "P5", width, height and the largest value, each after white space or comments,
// one white space, then the pixels (two bytes each, most significant first, above 255).
// Netpbm's own library ends the process on a bad file, so it is read here.
bool decode_pgm(const std::string& bytes, const std::string& name, Grey_image& out, std::string& error)
{
    size_t at = 2;
    long long values[3] = {0, 0, 0};
    for (long long& v : values) {
        for (;;) {
            while (at < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[at])))
                ++at;
            if (at < bytes.size() && bytes[at] == '#') {
                while (at < bytes.size() && bytes[at] != '\n')
                    ++at;
                continue;
            }
            break;
        }
        size_t digits = 0;
        while (at < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[at])) && digits < 9) {
            v = v * 10 + (bytes[at++] - '0');
            ++digits;
        }
        if (!digits || (at < bytes.size() && !std::isspace(static_cast<unsigned char>(bytes[at])))) {
            error = name + ": not a PGM image (its header is not P5 WIDTH HEIGHT MAXVAL)";
            return false;
        }
    }
    ++at; // the one white space before the pixels
    if (!size_allowed(values[0], values[1], name, error))
        return false;
    if (values[2] < 1 || values[2] > 65535) {
        error = name + ": a PGM image's largest value is 1 to 65535, not " + std::to_string(values[2]);
        return false;
    }
    const size_t depth = values[2] > 255 ? 2 : 1;
    const size_t count = static_cast<size_t>(values[0] * values[1]);
    if (at > bytes.size() || (bytes.size() - at) / depth < count) {
        error = name + ": the PGM image is cut short (" + std::to_string(count) + " pixels, " +
                std::to_string(at > bytes.size() ? 0 : (bytes.size() - at) / depth) + " there)";
        return false;
    }
    out.width = static_cast<int>(values[0]);
    out.height = static_cast<int>(values[1]);
    out.pixels.resize(count);
    const unsigned long long top = static_cast<unsigned long long>(values[2]);
    for (size_t i = 0; i < count; ++i) {
        unsigned long long v = static_cast<unsigned char>(bytes[at + i * depth]);
        if (depth == 2)
            v = v << 8 | static_cast<unsigned char>(bytes[at + i * depth + 1]);
        v = std::min(v, top);
        out.pixels[i] = static_cast<std::uint8_t>((v * 255 + top / 2) / top);
    }
    return true;
}

} // namespace

bool parse_map_yaml(const std::string& text, const std::string& name, Map_yaml& out, std::string& error)
{
    out = Map_yaml();
    // The picture given where its YAML was expected: say so rather than what YAML makes of it.
    if (text.compare(0, 4, "\x89PNG") == 0 || text.compare(0, 3, "P5\n") == 0 || text.compare(0, 3, "P5 ") == 0) {
        error = name + ": an image, not a map's YAML (give the YAML file; its 'image' names the picture)";
        return false;
    }
    if (read_yaml(text, name, out, error))
        return true;
    // The parser's own words may quote the file's bytes: one line whatever they hold.
    for (char& c : error)
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    return false;
}

bool decode_map_image(const std::string& bytes, const std::string& name, Grey_image& out, std::string& error)
{
    out = Grey_image();
    if (bytes.size() >= 8 && png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) == 0)
        return decode_png(bytes, name, out, error);
    if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] == '5')
        return decode_pgm(bytes, name, out, error);
    error = name + (bytes.empty() ? ": the image is empty" : ": not a PNG or binary PGM (P5) image");
    return false;
}

std::vector<Cell> classify(const Grey_image& image, const Map_yaml& map)
{
    std::vector<Cell> cells(image.pixels.size());
    for (size_t i = 0; i < cells.size(); ++i) {
        const int v = image.pixels[i];
        double occupancy;
        if (map.mode == "raw") {
            // The value is the occupancy in per cent; above 100 it is unknown.
            if (v > 100) {
                cells[i] = Cell::unknown;
                continue;
            }
            occupancy = v / 100.0;
        } else {
            const double shade = v / 255.0;
            occupancy = map.negate ? shade : 1.0 - shade;
        }
        cells[i] = occupancy > map.occupied_thresh ? Cell::occupied
                   : occupancy < map.free_thresh   ? Cell::free
                                                   : Cell::unknown;
    }
    return cells;
}

bool cell_at(const Grey_image& image, const Map_yaml& map, double x, double y, int& column, int& row)
{
    const double c = std::cos(map.origin_yaw), s = std::sin(map.origin_yaw);
    const double dx = x - map.origin_x, dy = y - map.origin_y;
    const double u = (dx * c + dy * s) / map.resolution, v = (-dx * s + dy * c) / map.resolution;
    if (!(u >= 0 && v >= 0 && u < image.width && v < image.height))
        return false;
    column = static_cast<int>(u);
    row = image.height - 1 - static_cast<int>(v);
    return true;
}

Map_walls map_walls(const std::vector<Cell>& cells, const Grey_image& image, const Map_yaml& map, double height,
                    double depth, size_t max_segments)
{
    const int w = image.width, h = image.height;
    Map_walls out;
    for (int factor = 1;; factor *= 2) {
        // Cells merged by `factor`: a coarse cell is free only where all of its cells are, so
        // that a coarser wall never leaves the track wider than the map has it.
        const int cw = (w + factor - 1) / factor, ch = (h + factor - 1) / factor;
        std::vector<std::uint8_t> free(static_cast<size_t>(cw) * ch, 1);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c)
                if (cells[static_cast<size_t>(r) * w + c] != Cell::free)
                    free[static_cast<size_t>(r / factor) * cw + c / factor] = 0;
        // The edges between a free cell and one that is not (or the image's outside), each
        // directed with the free cell on its left, in corners (u right, v up, in cells).
        auto is_free = [&](int c, int r) { return c >= 0 && r >= 0 && c < cw && r < ch && free[static_cast<size_t>(r) * cw + c]; };
        auto key = [&](long long u, long long v) { return static_cast<unsigned long long>(v * (cw + 1LL) + u); };
        struct Edge {
            unsigned long long from, to;
            int du, dv; ///< its direction
        };
        std::vector<Edge> edges;
        for (int r = 0; r < ch; ++r)
            for (int c = 0; c < cw; ++c) {
                if (!is_free(c, r))
                    continue;
                const long long u0 = c, u1 = c + 1, v0 = ch - r - 1, v1 = ch - r;
                if (!is_free(c, r + 1))
                    edges.push_back({key(u0, v0), key(u1, v0), 1, 0});
                if (!is_free(c + 1, r))
                    edges.push_back({key(u1, v0), key(u1, v1), 0, 1});
                if (!is_free(c, r - 1))
                    edges.push_back({key(u1, v1), key(u0, v1), -1, 0});
                if (!is_free(c - 1, r))
                    edges.push_back({key(u0, v1), key(u0, v0), 0, -1});
            }
        std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.from < b.from; });
        // Loops: from each unused edge on, the next edge out of the corner it ends at; where two
        // leave one corner (free cells that touch at a corner), the one turning left, so that
        // each free region keeps its own loop.
        std::vector<bool> used(edges.size(), false);
        std::vector<std::vector<Vec2>> loops;
        size_t segments = 0;
        for (size_t first = 0; first < edges.size() && segments <= max_segments; ++first) {
            if (used[first])
                continue;
            std::vector<Vec2> loop;
            size_t e = first;
            while (!used[e]) {
                used[e] = true;
                // The edge's middle: the middles of a staircase's edges lie on the line it steps
                // along (as the border between the cells' centres runs).
                const unsigned long long from = edges[e].from;
                loop.push_back({static_cast<double>(from % (cw + 1ULL)) + 0.5 * edges[e].du,
                                static_cast<double>(from / (cw + 1ULL)) + 0.5 * edges[e].dv});
                auto range = std::equal_range(edges.begin(), edges.end(), Edge{edges[e].to, 0, 0, 0},
                                              [](const Edge& a, const Edge& b) { return a.from < b.from; });
                size_t next = edges.size();
                for (auto it = range.first; it != range.second; ++it) {
                    const size_t k = static_cast<size_t>(it - edges.begin());
                    if (used[k] && k != first)
                        continue;
                    const bool left = edges[e].du * it->dv - edges[e].dv * it->du > 0;
                    if (next == edges.size() || left)
                        next = k;
                }
                if (next == edges.size())
                    break;
                e = next;
            }
            // Straightened within three quarters of a cell: the middles of a slope's edges stand
            // up to half a cell off its line.
            std::vector<Vec2> line = simplified(loop, 0.75);
            if (line.size() < 3)
                line = loop;
            segments += line.size();
            loops.push_back(std::move(line));
        }
        if (segments > max_segments && factor < 1024)
            continue;
        const double res = map.resolution * factor, yc = std::cos(map.origin_yaw), ys = std::sin(map.origin_yaw);
        const double v_offset = (h - static_cast<double>(ch) * factor) * map.resolution; // the coarse grid's bottom row
        auto world = [&](const Vec2& p) {
            const double u = p.x * res, v = p.z * res + v_offset;
            return Vec2{(map.origin_x + u * yc - v * ys) * 1000, (map.origin_y + u * ys + v * yc) * 1000};
        };
        // A wall's face along each loop, its back behind it in the cells that are not free (no
        // deeper than half a cell: a wall one cell thick between two free regions is both
        // regions' wall).
        const double back = std::min(depth, res * 500);
        Mesh_builder b({{0, 10, 0}, 0});
        for (const std::vector<Vec2>& loop : loops)
            for (size_t i = 0; i < loop.size(); ++i) {
                const Vec2 p = world(loop[i]), q = world(loop[(i + 1) % loop.size()]);
                const double len = std::hypot(q.x - p.x, q.z - p.z);
                if (len < 1e-6)
                    continue;
                const Vec2 o{(q.z - p.z) / len * back, -(q.x - p.x) / len * back}; // to the right of travel
                const Vec2 quad[4] = {p, q, {q.x + o.x, q.z + o.z}, {p.x + o.x, p.z + o.z}};
                b.prism(quad, 0, height, false, 0x5);
                ++out.segments;
            }
        out.triangles = b.take();
        out.cell_m = res;
        return out;
    }
}

void free_reach(const std::vector<Cell>& cells, const Grey_image& image, const Map_yaml& map, const Vec2& world_at,
                double heading, double& left, double& right)
{
    const double h = heading * pi / 180, lx = -std::sin(h), lz = std::cos(h);
    const double step = map.resolution * 500; // half a cell, mm
    for (int side : {1, -1}) {
        double d = 0;
        while (d < 50000) {
            const double x = (world_at.x + lx * side * (d + step)) / 1000, y = (world_at.z + lz * side * (d + step)) / 1000;
            int c = 0, r = 0;
            if (!cell_at(image, map, x, y, c, r) || cells[static_cast<size_t>(r) * image.width + c] != Cell::free)
                break;
            d += step;
        }
        (side > 0 ? left : right) = side * d;
    }
}

} // namespace zurido_assets
