#include "sim/scan_animator.h"

#include "sim/robot_shapes.h"
#include "world/bvh_selector.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

using namespace irr;

namespace {

constexpr double pi = 3.14159265358979323846;

// Largest value over ranges of beams, kept as beams get nearer: a part of the walls whose
// beams all see something nearer than it need not be looked at.
class Max_tree {
public:
    void reset(int n, f32 value)
    {
        size_ = 1;
        while (size_ < n)
            size_ *= 2;
        nodes_.assign(2 * static_cast<size_t>(size_), value);
        for (int i = n; i < size_; ++i)
            nodes_[static_cast<size_t>(size_ + i)] = -FLT_MAX;
        for (int i = size_ - 1; i >= 1; --i)
            nodes_[static_cast<size_t>(i)] = std::max(nodes_[2 * static_cast<size_t>(i)], nodes_[2 * static_cast<size_t>(i) + 1]);
    }
    /// Takes beams lo..hi from `values` and brings the maxima above them up to date.
    void refresh(int lo, int hi, const f32* values)
    {
        size_t l = static_cast<size_t>(lo + size_), r = static_cast<size_t>(hi + size_);
        for (size_t k = l; k <= r; ++k)
            nodes_[k] = values[k - static_cast<size_t>(size_)];
        for (l /= 2, r /= 2; l >= 1; l /= 2, r /= 2)
            for (size_t k = l; k <= r; ++k)
                nodes_[k] = std::max(nodes_[2 * k], nodes_[2 * k + 1]);
    }
    /// Over beams lo..hi (inclusive, within range).
    f32 max(int lo, int hi) const
    {
        f32 m = -FLT_MAX;
        for (size_t l = static_cast<size_t>(lo + size_), r = static_cast<size_t>(hi + size_) + 1; l < r; l /= 2, r /= 2) {
            if (l & 1)
                m = std::max(m, nodes_[l++]);
            if (r & 1)
                m = std::max(m, nodes_[--r]);
        }
        return m;
    }
    f32 all() const { return nodes_[1]; }

private:
    int size_ = 1;
    std::vector<f32> nodes_;
};

thread_local Max_tree tree;

// atan2 within 2e-5 radians, far finer than any scan's step (360 degrees in 4096 beams is 1.5e-3):
// only used to find which beams to test, never for a distance.
double direction(double y, double x)
{
    const double ax = std::fabs(x), ay = std::fabs(y);
    const double big = std::max(ax, ay);
    if (big == 0)
        return 0;
    const double t = std::min(ax, ay) / big, t2 = t * t;
    double a = t * (0.9998660 + t2 * (-0.3302995 + t2 * (0.1801410 + t2 * (-0.0851330 + t2 * 0.0208351))));
    if (ay > ax)
        a = pi / 2 - a;
    if (x < 0)
        a = pi - a;
    return y < 0 ? -a : a;
}

struct Plane_scan {
    const std::vector<core::vector2df>* directions;
    std::vector<f32>* nearest; // per beam, geometric
    core::vector2df origin, ax, az; // the scanner on the ground and its level axes in the world
    f32 y;
    f32 range;
    double first_deg, step_deg; // beam i at first + i * step, degrees right of the node's +x
    double last_deg, per_deg;   // the last beam's direction; beams per degree
    int beams;
    bool full; // a full turn: beam indices wrap

    core::vector2df local(f32 x, f32 z) const
    {
        const core::vector2df d(x - origin.X, z - origin.Y);
        return core::vector2df(d.X * ax.X + d.Y * ax.Y, d.X * az.X + d.Y * az.Y);
    }

    // The ranges of beams whose direction lies in [lo, lo + len] radians (len < pi), widened
    // by `slack` degrees: more than the error of the directions found, far less than a beam's
    // step, so that a part of the walls no beam points at is not looked at, and the exact
    // tests decide the rest. At most three ranges; returns their count.
    static constexpr double slack = 0.006;
    int ranges_between(double lo, double len, int (&k)[3][2]) const
    {
        const double deg = 180 / pi;
        int n = 0;
        for (int turn = full ? 0 : -1; turn <= (full ? 0 : 1); ++turn) {
            const double a = lo * deg + 360.0 * turn, b = a + len * deg;
            if (!full && (b + slack < first_deg || a - slack > last_deg))
                continue;
            long k0 = static_cast<long>(std::ceil((a - slack - first_deg) * per_deg));
            long k1 = static_cast<long>(std::floor((b + slack - first_deg) * per_deg));
            if (k0 > k1)
                continue;
            if (full) {
                if (k1 - k0 >= beams) {
                    k[n][0] = 0;
                    k[n++][1] = beams - 1;
                    continue;
                }
                const long w0 = ((k0 % beams) + beams) % beams, w1 = w0 + (k1 - k0);
                if (w1 < beams) {
                    k[n][0] = static_cast<int>(w0);
                    k[n++][1] = static_cast<int>(w1);
                } else {
                    k[n][0] = static_cast<int>(w0);
                    k[n++][1] = beams - 1;
                    k[n][0] = 0;
                    k[n++][1] = static_cast<int>(w1 - beams);
                }
            } else {
                k0 = std::max<long>(k0, 0);
                k1 = std::min<long>(k1, beams - 1);
                if (k0 <= k1) {
                    k[n][0] = static_cast<int>(k0);
                    k[n++][1] = static_cast<int>(k1);
                }
            }
        }
        return n;
    }

    template <class F>
    void beams_between(double lo, double len, F f) const
    {
        int k[3][2];
        const int n = ranges_between(lo, len, k);
        for (int r = 0; r < n; ++r)
            for (int i = k[r][0]; i <= k[r][1]; ++i)
                f(i);
    }

    // The smallest arc holding the directions of the points (local, none at the origin).
    static void arc(const core::vector2df* p, int n, double& lo, double& len)
    {
        const double a0 = direction(p[0].Y, p[0].X);
        double mn = 0, mx = 0;
        for (int i = 1; i < n; ++i) {
            double d = direction(p[i].Y, p[i].X) - a0;
            if (d > pi)
                d -= 2 * pi;
            else if (d <= -pi)
                d += 2 * pi;
            mn = std::min(mn, d);
            mx = std::max(mx, d);
        }
        lo = a0 + mn;
        len = mx - mn;
    }

    // A wall triangle: where the level plane cuts it, met with each beam toward the cut.
    void triangle(const core::triangle3df& t)
    {
        const core::vector3df* v[3] = {&t.pointA, &t.pointB, &t.pointC};
        const double d[3] = {static_cast<double>(t.pointA.Y) - y, static_cast<double>(t.pointB.Y) - y,
                             static_cast<double>(t.pointC.Y) - y};
        if ((d[0] > 0 && d[1] > 0 && d[2] > 0) || (d[0] < 0 && d[1] < 0 && d[2] < 0))
            return;
        if (d[0] == 0 && d[1] == 0 && d[2] == 0)
            return; // lying in the plane: the beams run along it, as the engine's test says
        double px[3], pz[3];
        int n = 0;
        for (int i = 0; i < 3 && n < 3; ++i) {
            const int j = (i + 1) % 3;
            if (d[i] == 0) {
                px[n] = v[i]->X;
                pz[n++] = v[i]->Z;
            }
            if ((d[i] < 0 && d[j] > 0) || (d[i] > 0 && d[j] < 0)) {
                const double s = d[i] / (d[i] - d[j]);
                px[n] = v[i]->X + (static_cast<double>(v[j]->X) - v[i]->X) * s;
                pz[n++] = v[i]->Z + (static_cast<double>(v[j]->Z) - v[i]->Z) * s;
            }
        }
        if (n < 2)
            return; // touches the plane at a point
        // In the scanner's frame, in double: beams meet the cut where the engine's ray meets the
        // triangle.
        double ux[2], uz[2];
        for (int i = 0; i < 2; ++i) {
            const double x = px[i] - origin.X, z = pz[i] - origin.Y;
            ux[i] = x * ax.X + z * ax.Y;
            uz[i] = x * az.X + z * az.Y;
        }
        const double ex = ux[1] - ux[0], ez = uz[1] - uz[0];
        const core::vector2df ends[2] = {core::vector2df(static_cast<f32>(ux[0]), static_cast<f32>(uz[0])),
                                         core::vector2df(static_cast<f32>(ux[1]), static_cast<f32>(uz[1]))};
        if ((ends[0].X == 0 && ends[0].Y == 0) || (ends[1].X == 0 && ends[1].Y == 0))
            return;
        double lo, len;
        arc(ends, 2, lo, len);
        if (len >= pi)
            return; // the scanner stands on the cut's line
        int k[3][2];
        const int ranges = ranges_between(lo, len, k);
        bool nearer = false;
        auto meet = [&](int i) {
            const core::vector2df& dir = (*directions)[static_cast<size_t>(i)];
            const double dx = dir.X, dz = dir.Y;
            const double den = dx * ez - dz * ex;
            if (den == 0)
                return;
            const double t_hit = (ux[0] * ez - uz[0] * ex) / den;
            const double s = (ux[0] * dz - uz[0] * dx) / den;
            if (s < 0 || s > 1 || t_hit <= 0 || t_hit >= range)
                return;
            const f32 g = static_cast<f32>(t_hit);
            f32& best = (*nearest)[static_cast<size_t>(i)];
            if (g < best) {
                best = g;
                nearer = true;
            }
        };
        for (int r = 0; r < ranges; ++r) {
            nearer = false;
            for (int i = k[r][0]; i <= k[r][1]; ++i)
                meet(i);
            if (nearer)
                tree.refresh(k[r][0], k[r][1], nearest->data());
        }
    }

    // A lower bound of what a part of the walls can give the beams toward it, or infinity when
    // every beam toward it already sees something nearer.
    f32 bound(const core::aabbox3df& box) const
    {
        if (box.MinEdge.Y > y || box.MaxEdge.Y < y)
            return FLT_MAX;
        const f32 gx = std::max(0.0f, std::max(box.MinEdge.X - origin.X, origin.X - box.MaxEdge.X));
        const f32 gz = std::max(0.0f, std::max(box.MinEdge.Z - origin.Y, origin.Y - box.MaxEdge.Z));
        const f32 gap = std::sqrt(gx * gx + gz * gz);
        if (gap >= range)
            return FLT_MAX;
        if (gap <= 0)
            return 0;
        // Every beam already sees something nearer: no need to know which point at it.
        if (tree.all() <= gap)
            return FLT_MAX;
        const core::vector2df c[4] = {local(box.MinEdge.X, box.MinEdge.Z), local(box.MaxEdge.X, box.MinEdge.Z),
                                      local(box.MinEdge.X, box.MaxEdge.Z), local(box.MaxEdge.X, box.MaxEdge.Z)};
        double lo, len;
        arc(c, 4, lo, len);
        int k[3][2];
        const int n = ranges_between(lo, len, k);
        f32 far = -FLT_MAX;
        for (int r = 0; r < n; ++r)
            far = std::max(far, tree.max(k[r][0], k[r][1]));
        return far <= gap ? FLT_MAX : gap;
    }
};

} // namespace

Cscan_animator::Cscan_animator(scene::ISceneCollisionManager* manager, const Sscanner_description& d)
    : collision_manager(manager), description(d),
      id_bit_mask(static_cast<s32>(((d.sees & SEES_WALLS) ? 1 : 0) | ((d.sees & SEES_ARCH) ? 2 : 0))),
      distances(static_cast<size_t>(d.beams), 0.0f), noise(0.0, d.noise)
{
    for (int i = 0; i < d.beams; ++i) {
        // Relative to the scanner's own aim (the node carries the yaw).
        const double a = (d.beam_yaw(i) - d.yaw) * pi / 180;
        directions_.emplace_back(static_cast<f32>(std::cos(a)), static_cast<f32>(std::sin(a)));
    }
}

core::line3df Cscan_animator::beam(const scene::ISceneNode* node, int i) const
{
    const core::vector2df& d = directions_[static_cast<size_t>(i)];
    const f32 r = static_cast<f32>(description.range);
    core::line3df line;
    line.start = node->getAbsolutePosition();
    line.end = core::vector3df(r * d.X, 0, r * d.Y);
    node->getAbsoluteTransformation().transformVect(line.end);
    return line;
}

int Cscan_animator::beam_towards(double yaw) const
{
    int best = -1;
    double best_off = 1e9;
    for (int i = 0; i < description.beams; ++i) {
        double off = std::fabs(std::fmod(description.beam_yaw(i) - yaw + 540.0, 360.0) - 180.0);
        if (off < best_off - 1e-9) {
            best_off = off;
            best = i;
        }
    }
    // Only a beam within half a step of the direction stands for it.
    const double step = description.beams > 1 ? std::fabs(description.beam_yaw(1) - description.beam_yaw(0)) : 360;
    return best_off <= step / 2 + 1e-9 ? best : -1;
}

namespace {

// Every node under `root` the engine's query would look at, with its triangle selector.
void query_nodes(scene::ISceneNode* root, s32 bits, std::vector<scene::ISceneNode*>& out)
{
    for (scene::ISceneNode* n : root->getChildren()) {
        if (n->getTriangleSelector() && n->isVisible() && (bits == 0 || (n->getID() & bits)))
            out.push_back(n);
        query_nodes(n, bits, out);
    }
}

} // namespace

void Cscan_animator::measure_geometry(scene::ISceneNode* node, std::vector<f32>& out, bool every_beam)
{
    const int n = description.beams;
    out.assign(static_cast<size_t>(n), FLT_MAX);
    const f32 range = static_cast<f32>(description.range);
    scene::ISceneNode* root = query_root ? query_root : node->getSceneManager()->getRootSceneNode();
    std::vector<scene::ISceneNode*> nodes;
    if (id_bit_mask)
        query_nodes(root, id_bit_mask, nodes);
    bool all_fast = true;
    for (scene::ISceneNode* q : nodes)
        all_fast = all_fast && dynamic_cast<const CBVHTriangleSelector*>(q->getTriangleSelector()) != nullptr;
    const core::matrix4& m = node->getAbsoluteTransformation();
    if (id_bit_mask && (every_beam || !all_fast)) {
        for (int i = 0; i < n; ++i) {
            const core::line3df ray = beam(node, i);
            core::vector3df hit;
            core::triangle3df triangle;
            if (ray_query(root, ray, id_bit_mask, hit, triangle, scratch_)) {
                const f32 dx = hit.X - ray.start.X, dy = hit.Y - ray.start.Y, dz = hit.Z - ray.start.Z;
                out[static_cast<size_t>(i)] = std::sqrt(dx * dx + dy * dy + dz * dz);
            }
        }
    } else if (id_bit_mask) {
        Plane_scan scan;
        scan.directions = &directions_;
        scan.nearest = &out;
        const core::vector3df s = node->getAbsolutePosition();
        scan.origin.set(s.X, s.Z);
        scan.y = s.Y;
        scan.ax.set(m[0], m[2]);
        scan.az.set(m[8], m[10]);
        scan.ax.normalize();
        scan.az.normalize();
        scan.range = range;
        scan.beams = n;
        scan.full = description.fov >= 360;
        scan.first_deg = description.beam_yaw(0) - description.yaw;
        scan.step_deg = n > 1 ? description.beam_yaw(1) - description.beam_yaw(0) : 360;
        scan.last_deg = scan.first_deg + (n - 1) * scan.step_deg;
        scan.per_deg = 1 / scan.step_deg;
        tree.reset(n, FLT_MAX);
        const core::aabbox3df here(s, s);
        for (scene::ISceneNode* q : nodes) {
            const CBVHTriangleSelector* bvh = static_cast<const CBVHTriangleSelector*>(q->getTriangleSelector());
            bvh->visit_near(
                here, range,
                [&](const core::aabbox3df& box, const CBVHTriangleSelector::Flat_bounds&, f32) { return scan.bound(box); },
                [&](const core::triangle3df& t) {
                    scan.triangle(t);
                    return std::min(range, tree.all());
                });
        }
    }
    if (robots && robots->size() > 1 && (description.sees & SEES_ROBOTS))
        for (int i = 0; i < n; ++i) {
            const f32 r = robots->nearest_hit(beam(node, i), robot_index);
            if (r < range && r < out[static_cast<size_t>(i)])
                out[static_cast<size_t>(i)] = r;
        }
}

void Cscan_animator::animateNode(scene::ISceneNode* node, u32)
{
    if (!node)
        return;
    measure_geometry(node, work_, exact);
    for (size_t i = 0; i < work_.size(); ++i)
        distances[i] = work_[i] < FLT_MAX ? static_cast<f32>(noise.next_normal() + static_cast<double>(work_[i])) : 0.0f;
}

scene::ISceneNodeAnimator* Cscan_animator::createClone(scene::ISceneNode*, scene::ISceneManager*)
{
    return new Cscan_animator(collision_manager, description);
}
