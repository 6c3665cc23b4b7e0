// Triangles for the archive's meshes, given in world millimetres and written in the file
// coordinates of the node that will show them.
#pragma once

#include "stl_writer.h"
#include "track_model.h"

#include <cmath>
#include <utility>
#include <vector>

namespace zurido_assets {

inline constexpr double pi = 3.14159265358979323846;

struct Vec3 {
    double x, y, z;
};

inline Vec3 operator-(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator+(const Vec3& a, const Vec3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator*(const Vec3& a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline Vec3 cross(const Vec3& a, const Vec3& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Where a mesh node stands: offset plus rotation about Y in degrees, as the engine applies them.
struct Node_pose {
    Vec3 position;
    double rotation_y;
};

// The loader negates z and reads vertex 2, 1, 3; the node then rotates and offsets. This undoes
// both, so a triangle given in world coordinates, wound with its outward side by the engine's
// rule (B - A) x (C - A), lands exactly there.
class Mesh_builder {
public:
    explicit Mesh_builder(Node_pose pose) : pose_(pose) {}

    void triangle(Vec3 a, Vec3 b, Vec3 c, const Vec3& outward)
    {
        Vec3 n = cross(b - a, c - a);
        if (dot(n, outward) < 0) {
            std::swap(b, c);
            n = n * -1.0;
        }
        const double len = std::sqrt(dot(n, n));
        if (len > 0)
            n = n * (1.0 / len);
        Stl_triangle t;
        t.normal = to_file(n, false);
        t.v1 = to_file(b, true);
        t.v2 = to_file(a, true);
        t.v3 = to_file(c, true);
        tris_.push_back(t);
    }

    void quad(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d, const Vec3& outward)
    {
        triangle(a, b, c, outward);
        triangle(a, c, d, outward);
    }

    // Closed hexahedron over a convex footprint p[0..3] (any order around), from y0 to y1.
    // `bottom` false leaves out the face on the floor, and `sides` (bit i: the side from p[i]
    // to p[i + 1]) the sides no ray or robot meets: a real circuit's walls take fewer triangles.
    void prism(const Vec2 (&p)[4], double y0, double y1, bool bottom = true, unsigned sides = 0xF)
    {
        Vec3 lo[4], hi[4];
        Vec3 centre{0, (y0 + y1) / 2, 0};
        for (int i = 0; i < 4; ++i) {
            lo[i] = {p[i].x, y0, p[i].z};
            hi[i] = {p[i].x, y1, p[i].z};
            centre.x += p[i].x / 4;
            centre.z += p[i].z / 4;
        }
        if (bottom)
            quad(lo[0], lo[1], lo[2], lo[3], {0, -1, 0});
        quad(hi[0], hi[1], hi[2], hi[3], {0, 1, 0});
        for (int i = 0; i < 4; ++i) {
            if (!(sides >> i & 1))
                continue;
            const int j = (i + 1) % 4;
            const Vec3 mid = (lo[i] + lo[j] + hi[i] + hi[j]) * 0.25;
            quad(lo[i], lo[j], hi[j], hi[i], mid - centre);
        }
    }

    void box(double x0, double x1, double y0, double y1, double z0, double z1)
    {
        const Vec2 p[4] = {{x0, z0}, {x1, z0}, {x1, z1}, {x0, z1}};
        prism(p, y0, y1);
    }

    // A flat strip on the floor between two polylines, facing up.
    void floor_quad(const Vec2& a, const Vec2& b, const Vec2& c, const Vec2& d, double y)
    {
        quad({a.x, y, a.z}, {b.x, y, b.z}, {c.x, y, c.z}, {d.x, y, d.z}, {0, 1, 0});
    }

    std::vector<Stl_triangle> take() { return std::move(tris_); }

private:
    Stl_vec3 to_file(const Vec3& w, bool is_point) const
    {
        Vec3 d = is_point ? w - pose_.position : w;
        const double a = pose_.rotation_y * pi / 180.0;
        const double c = std::cos(a), s = std::sin(a);
        // Inverse of the engine's Y rotation: world = (lx c + lz s, ly, -lx s + lz c).
        const double lx = d.x * c - d.z * s;
        const double lz = d.x * s + d.z * c;
        return {static_cast<float>(lx), static_cast<float>(d.y), static_cast<float>(-lz)};
    }

    Node_pose pose_;
    std::vector<Stl_triangle> tris_;
};

// Proper crossing of segments ab and cd (touching ends do not count), and where.
inline bool segments_cross(const Vec2& a, const Vec2& b, const Vec2& c, const Vec2& d, Vec2& at)
{
    auto side = [](const Vec2& o, const Vec2& p, const Vec2& q) {
        return (p.x - o.x) * (q.z - o.z) - (p.z - o.z) * (q.x - o.x);
    };
    const double d1 = side(c, d, a), d2 = side(c, d, b), d3 = side(a, b, c), d4 = side(a, b, d);
    if (!(((d1 > 1e-9 && d2 < -1e-9) || (d1 < -1e-9 && d2 > 1e-9)) &&
          ((d3 > 1e-9 && d4 < -1e-9) || (d3 < -1e-9 && d4 > 1e-9))))
        return false;
    const double f = d1 / (d1 - d2);
    at = {a.x + (b.x - a.x) * f, a.z + (b.z - a.z) * f};
    return true;
}

} // namespace zurido_assets
