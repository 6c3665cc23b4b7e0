#include "track_model.h"

#include <algorithm>
#include <cmath>

namespace zurido_assets {

namespace {

constexpr double pi = 3.14159265358979323846;

struct Vec3 {
    double x, y, z;
};

Vec3 operator-(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 operator+(const Vec3& a, const Vec3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 operator*(const Vec3& a, double s) { return {a.x * s, a.y * s, a.z * s}; }
Vec3 cross(const Vec3& a, const Vec3& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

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
    void prism(const Vec2 (&p)[4], double y0, double y1)
    {
        Vec3 lo[4], hi[4];
        Vec3 centre{0, (y0 + y1) / 2, 0};
        for (int i = 0; i < 4; ++i) {
            lo[i] = {p[i].x, y0, p[i].z};
            hi[i] = {p[i].x, y1, p[i].z};
            centre.x += p[i].x / 4;
            centre.z += p[i].z / 4;
        }
        quad(lo[0], lo[1], lo[2], lo[3], {0, -1, 0});
        quad(hi[0], hi[1], hi[2], hi[3], {0, 1, 0});
        for (int i = 0; i < 4; ++i) {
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

// Turtle that lays straights and arcs; heading angle measured from +X toward +Z, so a
// right-hand bend (the robot's right) decreases it.
class Path {
public:
    Path(double x, double z, double heading, double max_step)
        : x_(x), z_(z), h_(heading), max_step_(max_step)
    {
        emit();
    }

    void straight(double length)
    {
        const int steps = max_step_ > 0 ? std::max(1, static_cast<int>(std::ceil(length / max_step_))) : 1;
        const double x0 = x_, z0 = z_;
        for (int i = 1; i <= steps; ++i) {
            x_ = x0 + std::cos(h_) * length * i / steps;
            z_ = z0 + std::sin(h_) * length * i / steps;
            emit();
        }
        length_ += length;
    }

    // Positive degrees turn left, negative right.
    void arc(double radius, double degrees)
    {
        const double side = degrees > 0 ? 1.0 : -1.0;
        const double total = std::fabs(degrees) * pi / 180.0;
        const double cx = x_ - side * radius * std::sin(h_);
        const double cz = z_ + side * radius * std::cos(h_);
        int steps = static_cast<int>(std::ceil(std::fabs(degrees) / 3.0));
        if (max_step_ > 0)
            steps = std::max(steps, static_cast<int>(std::ceil(radius * total / max_step_)));
        const double h0 = h_;
        for (int i = 1; i <= steps; ++i) {
            h_ = h0 + side * total * i / steps;
            x_ = cx + side * radius * std::sin(h_);
            z_ = cz - side * radius * std::cos(h_);
            emit();
        }
        length_ += radius * total;
    }

    Track_layout finish(double width, double thickness, double height)
    {
        Track_layout t;
        // The path closes on its first sample; drop the duplicate.
        points_.pop_back();
        normals_.pop_back();
        t.centre = points_;
        t.left_normal = normals_;
        t.corridor_width = width;
        t.wall_thickness = thickness;
        t.wall_height = height;
        t.length = length_;
        return t;
    }

private:
    void emit()
    {
        points_.push_back({x_, z_});
        normals_.push_back({-std::sin(h_), std::cos(h_)});
    }

    double x_, z_, h_;
    double max_step_;
    double length_ = 0;
    std::vector<Vec2> points_, normals_;
};

Vec2 offset(const Track_layout& t, size_t i, double d)
{
    return {t.centre[i].x + t.left_normal[i].x * d, t.centre[i].z + t.left_normal[i].z * d};
}

} // namespace

Track_layout make_circuit(double max_step)
{
    Path p(8600, -5000, pi, max_step);
    p.straight(6600);   // start straight, through the arch at x = 2600
    p.arc(1200, -90);
    p.straight(1800);
    p.arc(1200, -90);
    p.straight(1000);
    p.arc(1100, -90);   // down into the dip...
    p.arc(1100, 90);    // ...and left along its floor
    p.straight(1000);
    p.arc(1100, 90);    // left, back up
    p.arc(1250, -180);  // hairpin
    p.straight(1900);
    p.arc(1200, -90);   // onto the start straight
    return p.finish(1400, 60, 150);
}

Track_meshes build_track_meshes(const Track_layout& t)
{
    Track_meshes m;
    const size_t n = t.centre.size();
    const double half = t.corridor_width / 2;

    {
        // Walls: one closed prism per sample interval on each side of the corridor.
        Mesh_builder b({{0, 10, 0}, 0});
        for (size_t i = 0; i < n; ++i) {
            const size_t j = (i + 1) % n;
            for (double side : {1.0, -1.0}) {
                const Vec2 quad[4] = {offset(t, i, side * half), offset(t, j, side * half),
                                      offset(t, j, side * (half + t.wall_thickness)),
                                      offset(t, i, side * (half + t.wall_thickness))};
                b.prism(quad, 0, t.wall_height);
            }
        }
        m.border = b.take();
    }
    {
        // Dashed black centre line.
        Mesh_builder b({{425, 2.5, -425}, 0});
        const double w = 12;
        double run = 0;
        for (size_t i = 0; i < n; ++i) {
            const size_t j = (i + 1) % n;
            const double seg = std::hypot(t.centre[j].x - t.centre[i].x, t.centre[j].z - t.centre[i].z);
            // Long straights are cut into dashes; bend samples alternate.
            const int pieces = std::max(1, static_cast<int>(seg / 300));
            for (int k = 0; k < pieces; ++k, ++run) {
                if (static_cast<long>(run) % 2)
                    continue;
                auto lerp = [&](double f, double d) {
                    const Vec2 a = offset(t, i, d), c = offset(t, j, d);
                    return Vec2{a.x + (c.x - a.x) * f, a.z + (c.z - a.z) * f};
                };
                const double f0 = double(k) / pieces, f1 = double(k + 1) / pieces;
                b.floor_quad(lerp(f0, w), lerp(f1, w), lerp(f1, -w), lerp(f0, -w), 2.5);
            }
        }
        m.black_line = b.take();
    }
    {
        // White edge lines just inside both walls.
        Mesh_builder b({{475, 2.5, -475}, 0});
        for (size_t i = 0; i < n; ++i) {
            const size_t j = (i + 1) % n;
            for (double side : {1.0, -1.0}) {
                const double d0 = side * (half - 90), d1 = side * (half - 50);
                b.floor_quad(offset(t, i, d0), offset(t, j, d0), offset(t, j, d1), offset(t, i, d1), 2.5);
            }
        }
        m.white_line = b.take();
    }
    {
        // The arch over the start straight at x = 2600: two posts on wide feet outside the
        // walls and a cross-beam. The feet make the gate 600 deep along the track, more than the
        // robot travels in one slow frame at top speed.
        Mesh_builder b({{2600, 20, -4410}, 90});
        const double y0 = 20;
        const double zc = -5000;
        const double outer = half + t.wall_thickness + 40; // posts stand clear of the walls
        for (double side : {-1.0, 1.0}) {
            const double z_in = zc + side * outer, z_out = zc + side * (outer + 100);
            const double za = std::min(z_in, z_out), zb = std::max(z_in, z_out);
            b.box(2300, 2900, y0, y0 + 20, za - 20, zb + 20);  // foot
            b.box(2560, 2640, y0 + 20, y0 + 520, za, zb);      // post
        }
        b.box(2560, 2640, y0 + 420, y0 + 520, zc - outer - 100, zc + outer + 100); // cross-beam
        m.arch = b.take();
    }
    {
        // Start/finish line across the corridor; the green node sits at x = 8500, the red one
        // at x = 2600 with the same rotation, so one mesh serves both.
        Mesh_builder b({{8500, 2, -4510}, 90});
        const double zc = -5000, y = 2;
        b.floor_quad({8475, zc - half}, {8525, zc - half}, {8525, zc + half}, {8475, zc + half}, y);
        m.line = b.take();
    }
    return m;
}

} // namespace zurido_assets
