#include "sim/wall_contact.h"

#include "world/bvh_selector.h"

#include <algorithm>
#include <cmath>

using namespace irr;
using core::vector2df;

namespace {

f32 cross(const vector2df& o, const vector2df& a, const vector2df& b)
{
    return (a.X - o.X) * (b.Y - o.Y) - (a.Y - o.Y) * (b.X - o.X);
}

f32 point_segment_sq(const vector2df& p, const vector2df& a, const vector2df& b)
{
    const vector2df ab = b - a, ap = p - a;
    const f32 len = ab.X * ab.X + ab.Y * ab.Y;
    f32 t = len > 0 ? (ap.X * ab.X + ap.Y * ab.Y) / len : 0;
    t = std::min(1.0f, std::max(0.0f, t));
    const vector2df d = ap - ab * t;
    return d.X * d.X + d.Y * d.Y;
}

bool segments_cross(const vector2df& a, const vector2df& b, const vector2df& c, const vector2df& d)
{
    const f32 d1 = cross(c, d, a), d2 = cross(c, d, b), d3 = cross(a, b, c), d4 = cross(a, b, d);
    return ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
}

// Inside or on the boundary of a convex polygon with area (either orientation).
bool contains(const vector2df* poly, int n, f32 area, const vector2df& p)
{
    if (n < 3 || area == 0)
        return false;
    for (int i = 0; i < n; ++i) {
        const f32 c = cross(poly[i], poly[(i + 1) % n], p);
        if (area > 0 ? c < 0 : c > 0)
            return false;
    }
    return true;
}

f32 signed_area(const vector2df* poly, int n)
{
    f32 a = 0;
    for (int i = 1; i + 1 < n; ++i)
        a += cross(poly[0], poly[i], poly[i + 1]);
    return a;
}

// Edges of a polygon of n points: a segment has one, a point one of length zero.
int edge_count(int n) { return n <= 2 ? 1 : n; }

// Convex hull of the points, counter-clockwise, in place; returns the count.
int hull(vector2df* p, int n)
{
    std::sort(p, p + n, [](const vector2df& a, const vector2df& b) { return a.X < b.X || (a.X == b.X && a.Y < b.Y); });
    vector2df h[16];
    int k = 0;
    for (int i = 0; i < n; ++i) {
        while (k >= 2 && cross(h[k - 2], h[k - 1], p[i]) <= 0)
            --k;
        h[k++] = p[i];
    }
    for (int i = n - 2, lower = k + 1; i >= 0; --i) {
        while (k >= lower && cross(h[k - 2], h[k - 1], p[i]) <= 0)
            --k;
        h[k++] = p[i];
    }
    if (k > 1)
        --k; // the last point repeats the first
    std::copy(h, h + k, p);
    return k;
}

// The part of a triangle between two heights, seen from above: at most five points.
int clip_to_band(const core::triangle3df& t, f32 low, f32 high, vector2df* out)
{
    core::vector3df a[6] = {t.pointA, t.pointB, t.pointC}, b[6];
    int n = 3;
    auto clip = [](const core::vector3df* in, int count, core::vector3df* res, f32 level, bool keep_above) {
        int m = 0;
        for (int i = 0; i < count; ++i) {
            const core::vector3df& p = in[i];
            const core::vector3df& q = in[(i + 1) % count];
            const bool pin = keep_above ? p.Y >= level : p.Y <= level;
            const bool qin = keep_above ? q.Y >= level : q.Y <= level;
            if (pin)
                res[m++] = p;
            if (pin != qin) {
                const f32 s = (level - p.Y) / (q.Y - p.Y);
                res[m++] = core::vector3df(p.X + (q.X - p.X) * s, level, p.Z + (q.Z - p.Z) * s);
            }
        }
        return m;
    };
    n = clip(a, n, b, low, true);
    n = clip(b, n, a, high, false);
    // A vertical face seen from above is a segment: drop the points that repeat.
    int m = 0;
    for (int i = 0; i < n; ++i) {
        const vector2df p(a[i].X, a[i].Z);
        bool seen = false;
        for (int j = 0; j < m && !seen; ++j)
            seen = std::fabs(out[j].X - p.X) < 1e-3f && std::fabs(out[j].Y - p.Y) < 1e-3f;
        if (!seen)
            out[m++] = p;
    }
    return m;
}

// The box's outline seen from above, counter-clockwise. A box standing on one of its faces
// (the usual case) shows that face; any other shows the hull of all eight corners.
int outline(const core::vector3df* corners, vector2df* out)
{
    // getEdges numbers the corners by bits: 1 = max Y, 2 = max Z, 4 = max X of the local box.
    const core::vector3df axes[3] = {corners[4] - corners[0], corners[2] - corners[0], corners[1] - corners[0]};
    for (int a = 0; a < 3; ++a) {
        const core::vector3df& u = axes[a];
        if (std::fabs(u.X) > 1e-4f * std::fabs(u.Y) || std::fabs(u.Z) > 1e-4f * std::fabs(u.Y))
            continue;
        const core::vector3df& p = axes[(a + 1) % 3];
        const core::vector3df& q = axes[(a + 2) % 3];
        const core::vector3df& o = corners[0];
        out[0].set(o.X, o.Z);
        out[1].set(o.X + p.X, o.Z + p.Z);
        out[2].set(o.X + p.X + q.X, o.Z + p.Z + q.Z);
        out[3].set(o.X + q.X, o.Z + q.Z);
        if ((p.X * q.Z - p.Z * q.X) < 0)
            std::swap(out[1], out[3]);
        return 4;
    }
    for (int c = 0; c < 8; ++c)
        out[c].set(corners[c].X, corners[c].Z);
    return hull(out, 8);
}

} // namespace

f32 convex_distance(const vector2df* a, int na, const vector2df* b, int nb)
{
    if (na <= 0 || nb <= 0)
        return Cwall_contact::beyond_range;
    const int ea = edge_count(na), eb = edge_count(nb);
    // Overlap is only possible where the bounds meet; elsewhere the vertex-to-edge distances
    // alone give the answer.
    vector2df alo = a[0], ahi = a[0], blo = b[0], bhi = b[0];
    for (int i = 1; i < na; ++i) {
        alo.set(std::min(alo.X, a[i].X), std::min(alo.Y, a[i].Y));
        ahi.set(std::max(ahi.X, a[i].X), std::max(ahi.Y, a[i].Y));
    }
    for (int i = 1; i < nb; ++i) {
        blo.set(std::min(blo.X, b[i].X), std::min(blo.Y, b[i].Y));
        bhi.set(std::max(bhi.X, b[i].X), std::max(bhi.Y, b[i].Y));
    }
    if (alo.X <= bhi.X && blo.X <= ahi.X && alo.Y <= bhi.Y && blo.Y <= ahi.Y) {
        if (contains(a, na, signed_area(a, na), b[0]) || contains(b, nb, signed_area(b, nb), a[0]))
            return 0;
        for (int i = 0; i < ea; ++i)
            for (int j = 0; j < eb; ++j)
                if (segments_cross(a[i], a[(i + 1) % na], b[j], b[(j + 1) % nb]))
                    return 0;
    }
    f32 best = Cwall_contact::beyond_range;
    best *= best;
    for (int i = 0; i < na; ++i)
        for (int j = 0; j < eb; ++j)
            best = std::min(best, point_segment_sq(a[i], b[j], b[(j + 1) % nb]));
    for (int j = 0; j < nb; ++j)
        for (int i = 0; i < ea; ++i)
            best = std::min(best, point_segment_sq(b[j], a[i], a[(i + 1) % na]));
    return std::sqrt(best);
}

Cwall_contact::Cwall_contact(const CBVHTriangleSelector* border, f32 range)
    : border_(border), range_(range), parts_(), outlines_(), part_count_(0), last_part_(-1)
{
}

bool Cwall_contact::add_part(const scene::ISceneNode* node)
{
    if (!node || part_count_ == max_parts)
        return false;
    parts_[part_count_++] = node;
    return true;
}

Swall_reading Cwall_contact::measure()
{
    Swall_reading reading = {false, beyond_range};
    if (!border_ || part_count_ == 0)
        return reading;

    // Bounds are compared in the chassis' own ground frame, where they fit the robot tightly
    // whatever its heading: any orthonormal frame gives a true lower bound of the distance.
    const core::matrix4& chassis = parts_[0]->getAbsoluteTransformation();
    vector2df forward(chassis[0], chassis[2]);
    if (forward.getLengthSQ() == 0)
        forward.set(1, 0);
    forward.normalize();
    const vector2df side(-forward.Y, forward.X), origin(chassis[12], chassis[14]);
    auto frame = [&](const vector2df& p) {
        const vector2df d = p - origin;
        return vector2df(d.X * forward.X + d.Y * forward.Y, d.X * side.X + d.Y * side.Y);
    };

    core::aabbox3df all;
    vector2df robot_low, robot_high;
    f32 y_low = 0, y_high = 0;
    for (int i = 0; i < part_count_; ++i) {
        core::vector3df corners[8];
        parts_[i]->getBoundingBox().getEdges(corners);
        const core::matrix4& m = parts_[i]->getAbsoluteTransformation();
        Outline& o = outlines_[i];
        for (int c = 0; c < 8; ++c) {
            m.transformVect(corners[c]);
            if (c == 0) {
                o.y_low = o.y_high = corners[c].Y;
                if (i == 0)
                    all.reset(corners[c]);
            }
            o.y_low = std::min(o.y_low, corners[c].Y);
            o.y_high = std::max(o.y_high, corners[c].Y);
            all.addInternalPoint(corners[c]);
        }
        o.count = outline(corners, o.points);
        o.low = o.high = frame(o.points[0]);
        for (int c = 1; c < o.count; ++c) {
            const vector2df q = frame(o.points[c]);
            o.low.set(std::min(o.low.X, q.X), std::min(o.low.Y, q.Y));
            o.high.set(std::max(o.high.X, q.X), std::max(o.high.Y, q.Y));
        }
        if (i == 0) {
            robot_low = o.low;
            robot_high = o.high;
            y_low = o.y_low;
            y_high = o.y_high;
        }
        robot_low.set(std::min(robot_low.X, o.low.X), std::min(robot_low.Y, o.low.Y));
        robot_high.set(std::max(robot_high.X, o.high.X), std::max(robot_high.Y, o.high.Y));
        y_low = std::min(y_low, o.y_low);
        y_high = std::max(y_high, o.y_high);
    }

    auto gap_sq = [](const vector2df& lo, const vector2df& hi, const vector2df& olo, const vector2df& ohi) {
        const f32 gx = std::max(0.0f, std::max(lo.X - ohi.X, olo.X - hi.X));
        const f32 gz = std::max(0.0f, std::max(lo.Y - ohi.Y, olo.Y - hi.Y));
        return gx * gx + gz * gz;
    };

    f32 best = beyond_range;
    if (last_part_ >= 0 && last_part_ < part_count_) {
        const Outline& o = outlines_[last_part_];
        vector2df wall[6];
        const int n = clip_to_band(last_triangle_, o.y_low, o.y_high, wall);
        if (n)
            best = convex_distance(o.points, o.count, wall, n);
    }
    // Walls beyond the range are not looked for: near the robot there are few triangles,
    // within half a metre there are hundreds.
    best = std::min(best, range_ + tolerance);
    // Triangles that cannot beat the nearest so far by more than the tolerance are passed
    // over, so a finely meshed wall alongside the robot costs no more than a coarse one.
    // Anything that might touch is always looked at: contact is exact.
    auto cut = [&] { return std::max(0.0f, best - tolerance); };
    auto beyond = [&](f32 lower_sq) { return lower_sq > 0 && lower_sq >= cut() * cut(); };
    auto bound = [&](const core::aabbox3df& box, const CBVHTriangleSelector::Flat_bounds& flat, f32 reach) {
        if (box.MaxEdge.Y < y_low || box.MinEdge.Y > y_high)
            return beyond_range;
        const vector2df c[4] = {frame(vector2df(box.MinEdge.X, box.MinEdge.Z)), frame(vector2df(box.MaxEdge.X, box.MinEdge.Z)),
                                frame(vector2df(box.MinEdge.X, box.MaxEdge.Z)), frame(vector2df(box.MaxEdge.X, box.MaxEdge.Z))};
        vector2df lo = c[0], hi = c[0];
        for (int i = 1; i < 4; ++i) {
            lo.set(std::min(lo.X, c[i].X), std::min(lo.Y, c[i].Y));
            hi.set(std::max(hi.X, c[i].X), std::max(hi.Y, c[i].Y));
        }
        // The robot as a whole first: most of the hierarchy is ruled out here.
        const f32 whole = gap_sq(lo, hi, robot_low, robot_high);
        if (whole > reach * reach)
            return std::sqrt(whole);
        // Then each part (the robot's overall bounds are loose beside its narrow middle), and
        // for those still within reach the node's flat bounds in the chassis frame: a thin
        // rectangle along a wall, whose gap to a part along any of the four sides' directions
        // is a lower bound of the distance.
        vector2df fc, fu(1, 0);
        if (flat.valid) {
            fc = frame(flat.centre);
            fu.set(flat.axis.X * forward.X + flat.axis.Y * forward.Y, flat.axis.X * side.X + flat.axis.Y * side.Y);
        }
        const vector2df fv(-fu.Y, fu.X);
        // Along the flat bounds' own two directions (the robot's are the boxes' gaps above).
        auto flat_gap = [&](const Outline& o) {
            const vector2df d((o.low.X + o.high.X) / 2 - fc.X, (o.low.Y + o.high.Y) / 2 - fc.Y);
            const vector2df oh((o.high.X - o.low.X) / 2, (o.high.Y - o.low.Y) / 2);
            const f32 along = std::fabs(d.X * fu.X + d.Y * fu.Y) - oh.X * std::fabs(fu.X) - oh.Y * std::fabs(fu.Y) -
                              flat.half_along;
            const f32 across = std::fabs(d.X * fv.X + d.Y * fv.Y) - oh.X * std::fabs(fv.X) - oh.Y * std::fabs(fv.Y) -
                               flat.half_across;
            return std::max(along, across);
        };
        f32 nearest = beyond_range;
        for (int i = 0; i < part_count_; ++i) {
            const Outline& o = outlines_[i];
            if (box.MaxEdge.Y < o.y_low || box.MinEdge.Y > o.y_high)
                continue;
            f32 b = std::sqrt(gap_sq(lo, hi, o.low, o.high));
            if (flat.valid && b <= reach && b < nearest)
                b = std::max(b, flat_gap(o));
            nearest = std::min(nearest, b);
        }
        return nearest;
    };
    border_->visit_near(all, cut(), bound, [&](const core::triangle3df& t) {
        const f32 ty_low = std::min(t.pointA.Y, std::min(t.pointB.Y, t.pointC.Y));
        const f32 ty_high = std::max(t.pointA.Y, std::max(t.pointB.Y, t.pointC.Y));
        if (ty_high < y_low || ty_low > y_high)
            return cut();
        const vector2df a = frame(vector2df(t.pointA.X, t.pointA.Z)), b = frame(vector2df(t.pointB.X, t.pointB.Z)),
                        c = frame(vector2df(t.pointC.X, t.pointC.Z));
        const vector2df lo(std::min(a.X, std::min(b.X, c.X)), std::min(a.Y, std::min(b.Y, c.Y)));
        const vector2df hi(std::max(a.X, std::max(b.X, c.X)), std::max(a.Y, std::max(b.Y, c.Y)));
        if (beyond(gap_sq(lo, hi, robot_low, robot_high)))
            return cut();
        for (int i = 0; i < part_count_ && best > 0; ++i) {
            const Outline& o = outlines_[i];
            if (ty_high < o.y_low || ty_low > o.y_high || beyond(gap_sq(lo, hi, o.low, o.high)))
                continue;
            vector2df wall[6];
            const int n = clip_to_band(t, o.y_low, o.y_high, wall);
            if (n == 0)
                continue;
            const f32 d = convex_distance(o.points, o.count, wall, n);
            if (d < best) {
                best = d;
                last_triangle_ = t;
                last_part_ = i;
            }
        }
        return cut();
    });
    reading.contact = best <= 0;
    if (best < range_)
        reading.clearance = std::max(0.0f, best);
    return reading;
}
