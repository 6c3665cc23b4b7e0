/*
 * Keeps obstacles as upright convex prisms and answers where a beam first meets one and how near a
 * robot's parts are to one. assign() builds the prisms with their bounds and a fixed winding; both
 * queries rely on these and change nothing. Each query first discards what the bounds rule out and
 * only then does the exact geometry. In the two-dimensional vectors here, Y holds the world's Z.
 */
#include "sim/obstacle_shapes.h"

#include "sim/wall_contact.h"

#include <algorithm>
#include <cmath>
#include <limits>

using namespace irr;
using core::vector2df;
using core::vector3df;

void Cobstacle_shapes::assign(const std::vector<Sobstacle>& obstacles)
{
    prisms_.clear();
    prisms_.reserve(obstacles.size());
    for (const Sobstacle& o : obstacles) {
        Prism p;
        const auto corners = obstacle_footprint(o);
        // Twice the signed area by the shoelace sum, positive when the corners run
        // counter-clockwise in (x, z): (0,0), (2,0), (2,1), (0,1) gives 0 + 2 + 2 + 0 = 4.
        double area = 0;
        for (size_t i = 0; i < corners.size(); ++i) {
            const auto& a = corners[i];
            const auto& b = corners[(i + 1) % corners.size()];
            area += a.first * b.second - b.first * a.second;
        }
        for (size_t i = 0; i < corners.size() && p.count < max_points; ++i) {
            // A clockwise footprint is read from its last corner back, because the half-plane test
            // in nearest_hit takes the inside to be on the left of each edge.
            const auto& c = corners[area >= 0 ? i : corners.size() - 1 - i];
            p.points[p.count++] = vector2df(static_cast<f32>(c.first), static_cast<f32>(c.second));
        }
        p.height = static_cast<f32>(o.height);
        p.low = p.high = p.points[0];
        for (int k = 1; k < p.count; ++k) {
            p.low.set(std::min(p.low.X, p.points[k].X), std::min(p.low.Y, p.points[k].Y));
            p.high.set(std::max(p.high.X, p.points[k].X), std::max(p.high.Y, p.points[k].Y));
        }
        prisms_.push_back(p);
    }
}

// Each prism is an intersection of half-spaces, so the part of the beam inside it is one interval
// of t, from 0 at the start to 1 at the end. Every clip narrows that interval, and t times the
// beam's length is the distance.
f32 Cobstacle_shapes::nearest_hit(const core::line3df& beam) const
{
    const vector3df d = beam.end - beam.start;
    const f32 length = d.getLength();
    f32 best = std::numeric_limits<f32>::infinity();
    const vector2df s(beam.start.X, beam.start.Z), dd(d.X, d.Z);
    for (const Prism& p : prisms_) {
        // Bounds first: most obstacles are nowhere near the beam.
        if (std::max(beam.start.X, beam.end.X) < p.low.X || std::min(beam.start.X, beam.end.X) > p.high.X ||
            std::max(beam.start.Z, beam.end.Z) < p.low.Y || std::min(beam.start.Z, beam.end.Z) > p.high.Y)
            continue;
        // The beam clipped by each side's half-plane and by the floor and the top.
        f32 t_in = 0, t_out = 1;
        // Stays true only if the start is on the inner side of every plane clipped.
        bool inside_at_start = true, miss = false;
        auto clip = [&](f32 at_start, f32 rate) { // inside where at_start + t * rate >= 0
            if (at_start < 0)
                inside_at_start = false;
            // Parallel to the plane the beam never crosses it, and the division below would be by
            // zero: it is either outside all along, a miss, or not limited by this plane.
            if (rate == 0) {
                miss = miss || at_start < 0;
                return;
            }
            const f32 t = -at_start / rate;
            // A growing value means the beam is entering, a falling one that it is leaving. With a
            // top at 300, a beam starting at height 400 and dropping 200 gives -100 and a rate of
            // 200, so it enters at t = 0.5.
            if (rate > 0)
                t_in = std::max(t_in, t);
            else
                t_out = std::min(t_out, t);
        };
        clip(beam.start.Y, d.Y);
        clip(p.height - beam.start.Y, -d.Y);
        for (int k = 0; k < p.count && !miss; ++k) {
            const vector2df& a = p.points[k];
            const vector2df edge = p.points[k + 1 == p.count ? 0 : k + 1] - a;
            // Inside lies to the left of a counter-clockwise edge.
            clip(edge.X * (s.Y - a.Y) - edge.Y * (s.X - a.X), edge.X * dd.Y - edge.Y * dd.X);
        }
        // An empty interval: the beam leaves one side before it has entered another, so it passes
        // the prism by.
        if (miss || t_in > t_out)
            continue;
        // From inside, the beam meets the far side, as it meets the mesh's.
        best = std::min(best, (inside_at_start ? t_out : t_in) * length);
    }
    return best;
}

// Two passes: a cheap one with bounding circles that usually ends the call, then the parts'
// outlines on the floor against each prism. Null parts are skipped in both.
Srobot_reading Cobstacle_shapes::measure(const scene::ISceneNode* const* parts, int count, f32 range) const
{
    Srobot_reading out;
    if (prisms_.empty())
        return out;
    struct Outline {
        vector2df points[8];
        int count;
        f32 y_low;
        vector2df low, high;
    };
    // Most steps no obstacle is near: the parts' rough bounds tell at once.
    {
        vector2df low, high;
        bool any = false;
        for (int i = 0; i < count; ++i) {
            if (!parts[i])
                continue;
            const core::aabbox3df& box = parts[i]->getBoundingBox();
            vector3df c = box.getCenter();
            const core::matrix4& m = parts[i]->getAbsoluteTransformation();
            m.transformVect(c);
            // Must not come out too small, or a near obstacle would be missed. The length of the
            // scale vector is at least its largest component, so it overestimates: a 200 x 100 x
            // 100 box at scale 1 gets 122.5 * 1.73, about 212.
            const f32 r = box.getExtent().getLength() * 0.5f * m.getScale().getLength();
            const vector2df lo(c.X - r, c.Z - r), hi(c.X + r, c.Z + r);
            low = any ? vector2df(std::min(low.X, lo.X), std::min(low.Y, lo.Y)) : lo;
            high = any ? vector2df(std::max(high.X, hi.X), std::max(high.Y, hi.Y)) : hi;
            any = true;
        }
        bool near = false;
        // A gap wider than the range along either axis already puts the obstacle out of range.
        for (const Prism& p : prisms_)
            near = near || (p.low.X - high.X <= range && low.X - p.high.X <= range && p.low.Y - high.Y <= range &&
                            low.Y - p.high.Y <= range);
        if (!any || !near)
            return out;
    }
    Outline outlines[Cwall_contact::max_parts];
    int n = 0;
    vector2df low, high;
    // The outlines have a fixed capacity, so parts beyond max_parts are not measured.
    for (int i = 0; i < count && n < Cwall_contact::max_parts; ++i) {
        if (!parts[i])
            continue;
        vector3df corners[8];
        parts[i]->getBoundingBox().getEdges(corners);
        const core::matrix4& m = parts[i]->getAbsoluteTransformation();
        Outline& o = outlines[n];
        // The lowest corner after placing, so a tilted part counts from where it really hangs.
        o.y_low = std::numeric_limits<f32>::infinity();
        for (vector3df& c : corners) {
            m.transformVect(c);
            o.y_low = std::min(o.y_low, c.Y);
        }
        o.count = box_outline(corners, o.points);
        o.low = o.high = o.points[0];
        for (int k = 1; k < o.count; ++k) {
            o.low.set(std::min(o.low.X, o.points[k].X), std::min(o.low.Y, o.points[k].Y));
            o.high.set(std::max(o.high.X, o.points[k].X), std::max(o.high.Y, o.points[k].Y));
        }
        if (n == 0)
            low = o.low, high = o.high;
        low.set(std::min(low.X, o.low.X), std::min(low.Y, o.low.Y));
        high.set(std::max(high.X, o.high.X), std::max(high.Y, o.high.Y));
        ++n;
    }
    // Distance between two upright rectangles, 0 where they overlap: 30 apart in x and 40 in z
    // gives 50. What lies inside them cannot be nearer, so it serves as a lower bound for
    // skipping.
    auto gap = [](const vector2df& alo, const vector2df& ahi, const vector2df& blo, const vector2df& bhi) {
        const f32 dx = std::max(0.f, std::max(alo.X - bhi.X, blo.X - ahi.X));
        const f32 dz = std::max(0.f, std::max(alo.Y - bhi.Y, blo.Y - ahi.Y));
        return std::sqrt(dx * dx + dz * dz);
    };
    for (int k = 0; k < size(); ++k) {
        const Prism& p = prisms_[static_cast<size_t>(k)];
        // The clearance found so far tightens the limit, so later obstacles cost little once a
        // near one is known.
        if (n == 0 || gap(low, high, p.low, p.high) > std::min(range, out.clearance))
            continue;
        f32 best = std::numeric_limits<f32>::infinity();
        // Stops at 0, since no other part can be nearer than touching.
        for (int i = 0; i < n && best > 0; ++i) {
            const Outline& o = outlines[i];
            if (o.y_low > p.height || gap(o.low, o.high, p.low, p.high) >= best)
                continue; // it passes over the obstacle, or cannot come nearer
            best = std::min(best, convex_distance(o.points, o.count, p.points, p.count));
        }
        // Ties go to the lower index.
        if (best <= range && best < out.clearance) {
            out.clearance = best;
            out.nearest = k;
        }
        out.contact = out.contact || best == 0;
    }
    return out;
}
