#include "line_circuit.h"
#include "mesh_builder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

namespace zurido_assets {

namespace {

// A plain decimal number and nothing else: not "inf", "nan", "0x10" or "1.5m".
bool plain_number(std::string field, double& value)
{
    const size_t b = field.find_first_not_of(" \t\r");
    const size_t e = field.find_last_not_of(" \t\r");
    if (b == std::string::npos)
        return false;
    field = field.substr(b, e - b + 1);
    if (field.find_first_not_of("0123456789+-.eE") != std::string::npos)
        return false;
    char* end = nullptr;
    value = std::strtod(field.c_str(), &end);
    return end == field.c_str() + field.size() && std::isfinite(value);
}

std::string shown(const std::string& field)
{
    std::string s;
    for (char c : field.substr(0, 40))
        s += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return field.size() > 40 ? s + "..." : s;
}

// Lines of fields: each data line's numbers, by line number. False with the reason.
bool read_rows(const std::string& text, const std::string& name, size_t fields, const char* layout,
               std::vector<std::pair<size_t, std::vector<double>>>& rows, std::string& error)
{
    rows.clear();
    size_t line_number = 0;
    bool header_allowed = true;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ++line_number;
        if (line_number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
            line.erase(0, 3);
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        std::vector<std::string> parts;
        size_t from = 0;
        for (;;) {
            const size_t sep = line.find_first_of(",;", from);
            parts.push_back(line.substr(from, sep == std::string::npos ? std::string::npos : sep - from));
            if (sep == std::string::npos)
                break;
            from = sep + 1;
        }
        const std::string where = name + ", line " + std::to_string(line_number) + ": ";
        std::vector<double> values(parts.size());
        size_t numbers = 0;
        for (size_t i = 0; i < parts.size(); ++i)
            numbers += plain_number(parts[i], values[i]) ? 1 : 0;
        // A line of names before the first point: the columns' header.
        if (header_allowed && numbers == 0 && parts.size() == fields) {
            header_allowed = false;
            continue;
        }
        header_allowed = false;
        if (parts.size() != fields) {
            error = where + std::to_string(parts.size()) + (parts.size() == 1 ? " field" : " fields") + ", a point has " +
                    std::to_string(fields) + " (" + layout + ")";
            return false;
        }
        for (size_t i = 0; i < parts.size(); ++i)
            if (!plain_number(parts[i], values[i])) {
                error = where + "field " + std::to_string(i + 1) + " '" + shown(parts[i]) + "' is not a number";
                return false;
            }
        if (rows.size() == max_line_points) {
            error = name + ": more than " + std::to_string(max_line_points) + " points";
            return false;
        }
        rows.push_back({line_number, values});
    }
    if (rows.size() < 3) {
        error = name + ": " + std::to_string(rows.size()) + (rows.size() == 1 ? " point" : " points") +
                ", a closed line needs at least 3";
        return false;
    }
    return true;
}

// A file that repeats its first point at its end closes the line itself: the repeat goes.
template <typename Point>
void drop_closing_repeat(std::vector<Point>& points, double Point::*x, double Point::*y)
{
    if (points.size() > 3 && std::hypot(points.back().*x - points.front().*x, points.back().*y - points.front().*y) < 1e-6)
        points.pop_back();
}

bool within_reach(double x, double y, const std::string& where, std::string& error)
{
    if (std::fabs(x) <= max_line_coordinate_m && std::fabs(y) <= max_line_coordinate_m)
        return true;
    error = where + "the point lies beyond 1000 m from the origin";
    return false;
}

double distance(const Vec2& a, const Vec2& b) { return std::hypot(b.x - a.x, b.z - a.z); }

// Whether segments [a, b) and [c, d) meet, each taken with its start and without its end, so
// that a crossing exactly at a point of the polyline is found once; and where.
bool segments_meet(const Vec2& a, const Vec2& b, const Vec2& c, const Vec2& d, Vec2& at)
{
    const double rx = b.x - a.x, rz = b.z - a.z, sx = d.x - c.x, sz = d.z - c.z;
    const double denom = rx * sz - rz * sx;
    if (std::fabs(denom) < 1e-12 * (rx * rx + rz * rz + sx * sx + sz * sz))
        return false; // parallel
    const double qx = c.x - a.x, qz = c.z - a.z;
    const double t = (qx * sz - qz * sx) / denom, u = (qx * rz - qz * rx) / denom;
    if (!(t >= 0 && t < 1 && u >= 0 && u < 1))
        return false;
    at = {a.x + rx * t, a.z + rz * t};
    return true;
}

// The unit normal to the left of the direction of travel at each point of a closed line.
std::vector<Vec2> left_normals(const std::vector<Vec2>& p)
{
    const size_t n = p.size();
    std::vector<Vec2> out(n);
    for (size_t i = 0; i < n; ++i) {
        const Vec2& a = p[(i + n - 1) % n];
        const Vec2& b = p[(i + 1) % n];
        double tx = b.x - a.x, tz = b.z - a.z;
        const double len = std::hypot(tx, tz);
        if (len > 0)
            tx /= len, tz /= len;
        out[i] = {-tz, tx};
    }
    return out;
}

// Segments of a closed polyline by the cells of a grid they pass near, to find crossings
// without trying every pair.
class Segment_grid {
public:
    Segment_grid(const std::vector<Vec2>& p, double cell) : cell_(cell)
    {
        for (size_t i = 0; i < p.size(); ++i) {
            const Vec2& a = p[i];
            const Vec2& b = p[(i + 1) % p.size()];
            const int steps = 1 + static_cast<int>(distance(a, b) / (cell_ / 2));
            for (int k = 0; k <= steps; ++k) {
                const double f = static_cast<double>(k) / steps;
                const long long cx = cell_of(a.x + (b.x - a.x) * f), cz = cell_of(a.z + (b.z - a.z) * f);
                for (long long dx = -1; dx <= 1; ++dx)
                    for (long long dz = -1; dz <= 1; ++dz) {
                        const long long key = (cx + dx) * 4000003LL + (cz + dz);
                        std::vector<size_t>& in = cells_[key];
                        if (in.empty() || in.back() != i)
                            in.push_back(i);
                    }
            }
        }
    }
    const std::unordered_map<long long, std::vector<size_t>>& cells() const { return cells_; }

private:
    long long cell_of(double v) const { return static_cast<long long>(std::floor(v / cell_)); }
    double cell_;
    std::unordered_map<long long, std::vector<size_t>> cells_;
};

} // namespace

bool parse_centre_line_csv(const std::string& text, const std::string& name, std::vector<Centre_point>& out,
                           std::string& error)
{
    std::vector<std::pair<size_t, std::vector<double>>> rows;
    out.clear();
    if (!read_rows(text, name, 4, "x_m, y_m, w_tr_right_m, w_tr_left_m", rows, error))
        return false;
    for (const auto& row : rows) {
        const std::string where = name + ", line " + std::to_string(row.first) + ": ";
        const std::vector<double>& v = row.second;
        if (!within_reach(v[0], v[1], where, error))
            return false;
        for (int side = 2; side < 4; ++side)
            if (!(v[side] > 0) || v[side] > max_track_width_m) {
                char text_value[32];
                std::snprintf(text_value, sizeof text_value, "%g", v[side]);
                error = where + (side == 2 ? "the width to the right, " : "the width to the left, ") + text_value +
                        " m, is not above 0 and at most 50 m";
                return false;
            }
        out.push_back({v[0], v[1], v[2], v[3]});
    }
    drop_closing_repeat(out, &Centre_point::x, &Centre_point::y);
    return true;
}

bool parse_race_line_csv(const std::string& text, const std::string& name, std::vector<Race_point>& out,
                         std::string& error)
{
    std::vector<std::pair<size_t, std::vector<double>>> rows;
    out.clear();
    if (!read_rows(text, name, 7, "s_m; x_m; y_m; psi_rad; kappa_radpm; vx_mps; ax_mps2", rows, error))
        return false;
    for (const auto& row : rows) {
        const std::string where = name + ", line " + std::to_string(row.first) + ": ";
        const std::vector<double>& v = row.second;
        if (!within_reach(v[1], v[2], where, error))
            return false;
        if (v[5] < 0 || v[5] > 1000) {
            error = where + "the speed vx_mps is not between 0 and 1000";
            return false;
        }
        out.push_back({v[0], v[1], v[2], v[3], v[4], v[5], v[6]});
    }
    drop_closing_repeat(out, &Race_point::x, &Race_point::y);
    return true;
}

// A closed polyline with the points left out that lie within `tolerance` of the line through
// their neighbours kept (Douglas and Peucker's rule, from the point farthest from the first).
std::vector<Vec2> simplified(const std::vector<Vec2>& p, double tolerance)
{
    const size_t n = p.size();
    if (n < 4)
        return p;
    size_t far = 0;
    for (size_t i = 1; i < n; ++i)
        if (distance(p[i], p[0]) > distance(p[far], p[0]))
            far = i;
    std::vector<bool> keep(n + 1, false);
    keep[0] = keep[far] = keep[n] = true;
    // Index n is point 0 again: the line closes.
    auto at = [&](size_t i) -> const Vec2& { return p[i % n]; };
    std::vector<std::pair<size_t, size_t>> spans = {{0, far}, {far, n}};
    while (!spans.empty()) {
        const auto [a, b] = spans.back();
        spans.pop_back();
        const Vec2 &pa = at(a), &pb = at(b);
        const double dx = pb.x - pa.x, dz = pb.z - pa.z, len = std::hypot(dx, dz);
        double worst = 0;
        size_t worst_i = a;
        for (size_t i = a + 1; i < b; ++i) {
            const Vec2& q = at(i);
            const double d = len > 0 ? std::fabs((q.x - pa.x) * dz - (q.z - pa.z) * dx) / len : distance(q, pa);
            if (d > worst)
                worst = d, worst_i = i;
        }
        if (worst > tolerance) {
            keep[worst_i] = true;
            spans.push_back({a, worst_i});
            spans.push_back({worst_i, b});
        }
    }
    std::vector<Vec2> out;
    for (size_t i = 0; i < n; ++i)
        if (keep[i])
            out.push_back(p[i]);
    return out;
}

bool polyline_crosses_itself(const std::vector<Vec2>& p, size_t& first, size_t& second, Vec2& at)
{
    const size_t n = p.size();
    if (n < 4)
        return false;
    double total = 0;
    for (size_t i = 0; i < n; ++i)
        total += distance(p[i], p[(i + 1) % n]);
    // Cells of a few mean segments; the grid holds each segment in every cell it passes near.
    const Segment_grid grid(p, std::max(total / static_cast<double>(n) * 4, 1e-3));
    bool found = false;
    for (const auto& cell : grid.cells()) {
        const std::vector<size_t>& in = cell.second;
        for (size_t a = 0; a < in.size(); ++a)
            for (size_t b = a + 1; b < in.size(); ++b) {
                const size_t i = std::min(in[a], in[b]), j = std::max(in[a], in[b]);
                if (j == i + 1 || (i == 0 && j == n - 1))
                    continue; // neighbours share an end
                Vec2 x;
                if (segments_cross(p[i], p[(i + 1) % n], p[j], p[(j + 1) % n], x) &&
                    (!found || i < first || (i == first && j < second))) {
                    found = true;
                    first = i;
                    second = j;
                    at = x;
                }
            }
    }
    return found;
}

std::vector<Vec2> offset_without_folds(const std::vector<Vec2>& line, const std::vector<double>& width)
{
    const size_t n = line.size();
    const std::vector<Vec2> normal = left_normals(line);
    std::vector<Vec2> w(n);
    double widest = 0;
    for (size_t i = 0; i < n; ++i) {
        w[i] = {line[i].x + normal[i].x * width[i], line[i].z + normal[i].z * width[i]};
        widest = std::max(widest, std::fabs(width[i]));
    }
    // A fold is a small loop: look for a crossing along the offset as far as a bend tighter
    // than the width can carry it back.
    const double window = std::max(20 * widest, 30000.0);
    std::vector<size_t> next(n);
    for (size_t i = 0; i < n; ++i)
        next[i] = (i + 1) % n;
    std::vector<bool> alive(n, true);
    size_t count = n, i = 0, quiet = 0;
    while (quiet < count && count > 3) {
        bool cut = false;
        const Vec2 a = w[i], b = w[next[i]];
        double arc = 0;
        size_t steps = 0;
        for (size_t j = next[next[i]]; j != i && next[j] != i && arc < window && steps < count / 2;
             j = next[j], ++steps) {
            Vec2 x;
            if (segments_meet(a, b, w[j], w[next[j]], x)) {
                // Drop the loop between the two crossing segments; j stands at the crossing.
                for (size_t k = next[i]; k != j; k = next[k]) {
                    alive[k] = false;
                    --count;
                }
                w[j] = x;
                next[i] = j;
                cut = true;
                break;
            }
            arc += distance(w[j], w[next[j]]);
        }
        if (cut) {
            quiet = 0;
            continue;
        }
        ++quiet;
        i = next[i];
    }
    std::vector<Vec2> out;
    size_t first = 0;
    while (!alive[first])
        ++first;
    size_t k = first;
    do {
        if (out.empty() || distance(out.back(), w[k]) > 1e-6)
            out.push_back(w[k]);
        k = next[k];
    } while (k != first);
    return out;
}

void lap_line_meshes(const Vec2& at, double heading, double left, double right, std::vector<Stl_triangle>& gate,
                     std::vector<Stl_triangle>& line, const double* gate_node, double gate_turn)
{
    const double h = heading * pi / 180;
    const Vec2 t{std::cos(h), std::sin(h)}, l{-t.z, t.x};
    auto across = [&](double along, double side) {
        return Vec2{at.x + t.x * along + l.x * side, at.z + t.z * along + l.z * side};
    };
    // 600 mm along the track, as the arch's feet: more than a robot travels in one step.
    Mesh_builder box(gate_node ? Node_pose{{gate_node[0], gate_node[1], gate_node[2]}, gate_turn}
                               : Node_pose{{at.x, 0, at.z}, -heading});
    const Vec2 footprint[4] = {across(-300, right), across(300, right), across(300, left), across(-300, left)};
    box.prism(footprint, 0, 500);
    gate = box.take();
    Mesh_builder painted({{at.x, 2, at.z}, -heading});
    painted.floor_quad(across(-25, right), across(25, right), across(25, left), across(-25, left), 2);
    line = painted.take();
}

bool build_line_circuit(const std::vector<Centre_point>& points, const Wall_shape& shape, const std::string& name,
                        Line_circuit& out, std::string& error)
{
    out = Line_circuit();
    std::vector<Vec2> centre;
    std::vector<double> left, right;
    for (const Centre_point& p : points) {
        const Vec2 at{p.x * 1000, p.y * 1000};
        if (!centre.empty() && distance(centre.back(), at) < 1e-3)
            continue; // a point given twice
        centre.push_back(at);
        left.push_back(p.left * 1000);
        right.push_back(-p.right * 1000);
    }
    if (centre.size() < 3) {
        error = name + ": fewer than 3 distinct points";
        return false;
    }
    size_t a = 0, b = 0;
    Vec2 x;
    if (polyline_crosses_itself(centre, a, b, x)) {
        char text[200];
        std::snprintf(text, sizeof text, "the centre line crosses itself near x %.2f, y %.2f m (its points %zu and %zu)",
                      x.x / 1000, x.z / 1000, a + 1, b + 1);
        error = name + ": " + text;
        return false;
    }
    const size_t n = centre.size();
    for (size_t i = 0; i < n; ++i)
        out.length += distance(centre[i], centre[(i + 1) % n]);

    // Each side's face, then a block of the wall's thickness behind each of its segments.
    Mesh_builder walls({{0, 10, 0}, 0});
    for (int side : {1, -1}) {
        const std::vector<Vec2> face = simplified(offset_without_folds(centre, side > 0 ? left : right), wall_tolerance);
        for (size_t i = 0; i < face.size(); ++i) {
            const Vec2& p = face[i];
            const Vec2& q = face[(i + 1) % face.size()];
            const double len = distance(p, q);
            if (len < 1e-6)
                continue;
            // Outward: to the left of travel for the left wall, to the right for the right one.
            const Vec2 o{-(q.z - p.z) / len * side * shape.thickness, (q.x - p.x) / len * side * shape.thickness};
            const Vec2 quad[4] = {p, q, {q.x + o.x, q.z + o.z}, {p.x + o.x, p.z + o.z}};
            // Its face, its top and its back; the ends meet the next block's, and nothing sees
            // the underside.
            walls.prism(quad, 0, shape.height, false, 0x5);
        }
    }
    out.walls = walls.take();

    // The lap line across the track at the first point; its box reaches the walls' faces.
    const std::vector<Vec2> normal = left_normals(centre);
    out.gate_at = centre[0];
    out.gate_heading = std::atan2(normal[0].x * -1, normal[0].z) * 180 / pi;
    out.gate_left = left[0];
    out.gate_right = right[0];
    lap_line_meshes(out.gate_at, out.gate_heading, left[0], right[0], out.gate, out.line);

    // The start: back along the line from the first point; the centre line from there on.
    const double behind = std::min(start_behind_line, out.length / 4);
    double run = 0;
    size_t k = 0;
    Vec2 start = centre[0];
    for (size_t step = 0; step < n; ++step) {
        const size_t i = (n - step) % n, j = (n - step - 1) % n; // from point i back to point j
        const double seg = distance(centre[i], centre[j]);
        if (run + seg >= behind) {
            const double f = seg > 0 ? (behind - run) / seg : 0;
            start = {centre[i].x + (centre[j].x - centre[i].x) * f, centre[i].z + (centre[j].z - centre[i].z) * f};
            out.start_heading = std::atan2(centre[i].z - centre[j].z, centre[i].x - centre[j].x) * 180 / pi;
            k = i; // the first point ahead of the start
            break;
        }
        run += seg;
    }
    out.start = start;
    out.centre.push_back(start);
    for (size_t step = 0; step < n; ++step) {
        const Vec2& p = centre[(k + step) % n];
        if (distance(p, out.centre.back()) > 1e-3)
            out.centre.push_back(p);
    }
    return true;
}

} // namespace zurido_assets
