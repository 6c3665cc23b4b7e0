/*
 * Keeps each robot as a few oriented boxes in world space and answers from them how far a beam
 * gets before it meets another robot and how close the robots are to each other. capture() copies
 * the boxes from the scene nodes; nearest_hit() and measure() read only those copies, so a robot
 * that has moved must be captured again first. Both queries try cheap bounds before the exact
 * parts. A robot without parts is passed over by both.
 */
#include "sim/robot_shapes.h"

#include "sim/wall_contact.h"

#include <algorithm>
#include <cmath>

using namespace irr;
using core::vector2df;
using core::vector3df;

// Every shape is replaced by an empty one, so all robots need a new capture() afterwards. A
// negative number gives none.
void Crobot_shapes::resize(int robots) { robots_.assign(static_cast<size_t>(std::max(0, robots)), Shape()); }

void Crobot_shapes::clear(int robot)
{
    // The count alone empties the shape: the queries skip it before they look at its bounds, and
    // the next capture starts those afresh.
    if (robot >= 0 && robot < size())
        robots_[static_cast<size_t>(robot)].count = 0;
}

// Null parts are skipped and those beyond max_parts are ignored. The nodes' absolute
// transformations are taken as they stand, so they must be up to date before the call.
void Crobot_shapes::capture(int robot, const scene::ISceneNode* const* parts, int count)
{
    if (robot < 0 || robot >= size())
        return;
    Shape& s = robots_[static_cast<size_t>(robot)];
    s.count = 0;
    for (int i = 0; i < count && s.count < max_parts; ++i) {
        if (!parts[i])
            continue;
        Part& p = s.parts[s.count++];
        const core::aabbox3df& local = parts[i]->getBoundingBox();
        const core::matrix4& m = parts[i]->getAbsoluteTransformation();
        p.centre = local.getCenter();
        m.transformVect(p.centre);
        const vector3df extent = local.getExtent() * 0.5f;
        const f32 e[3] = {extent.X, extent.Y, extent.Z};
        for (int k = 0; k < 3; ++k) {
            // Row k of the matrix is where the node's own axis k points in the world, and its
            // length is the scale along it: a half size of 10 under a scale of 2 becomes 20. An
            // axis scaled to nothing gets a world axis in its place, to avoid dividing by zero,
            // and a half size of 0.
            vector3df a(m[4 * k], m[4 * k + 1], m[4 * k + 2]);
            const f32 length = a.getLength();
            p.axis[k] = length > 0 ? a / length : vector3df(k == 0, k == 1, k == 2);
            p.half[k] = e[k] * length;
        }
        vector3df corners[8];
        local.getEdges(corners);
        for (vector3df& c : corners)
            m.transformVect(c);
        // The outline is flat, so the part's height range is kept beside it for measure() to tell
        // parts that pass over each other.
        p.count = box_outline(corners, p.outline);
        p.y_low = p.y_high = corners[0].Y;
        for (const vector3df& c : corners) {
            p.y_low = std::min(p.y_low, c.Y);
            p.y_high = std::max(p.y_high, c.Y);
            // The bounds still hold the previous capture; the very first corner replaces them and
            // the others widen them.
            if (s.count == 1 && &c == corners)
                s.bounds.reset(c);
            else
                s.bounds.addInternalPoint(c);
        }
        // Box around the outline, a quick lower limit on distances. It needs an outline of at
        // least one point.
        p.low = p.high = p.outline[0];
        for (int c = 1; c < p.count; ++c) {
            p.low.set(std::min(p.low.X, p.outline[c].X), std::min(p.low.Y, p.outline[c].Y));
            p.high.set(std::max(p.high.X, p.outline[c].X), std::max(p.high.Y, p.outline[c].Y));
        }
    }
}

namespace {

// Slab test of origin + t * direction, t in [0, 1], against a box with unit axes `axis` and
// half sizes `half` about `centre`. Returns the entry t, or -1 for a miss or a start inside.
f32 ray_box(const vector3df& origin, const vector3df& direction, const vector3df& centre, const vector3df* axis,
            const f32* half)
{
    const vector3df p = centre - origin;
    f32 t_in = -std::numeric_limits<f32>::infinity(), t_out = std::numeric_limits<f32>::infinity();
    for (int k = 0; k < 3; ++k) {
        // Along each axis, `e` is how far the centre lies from the start and `f` how far the whole
        // beam goes. With e = 100, half 10 and f = 200 the faces are met at t = 0.45 and 0.55; the
        // ray is in the box while it is between the faces of all three axes.
        const f32 e = axis[k].dotProduct(p), f = axis[k].dotProduct(direction);
        if (std::fabs(f) > 1e-9f) {
            f32 t1 = (e + half[k]) / f, t2 = (e - half[k]) / f;
            if (t1 > t2)
                std::swap(t1, t2);
            t_in = std::max(t_in, t1);
            t_out = std::min(t_out, t2);
            if (t_in > t_out)
                return -1;
        } else if (-e - half[k] > 0 || -e + half[k] < 0) {
            return -1;
        }
    }
    // A negative entry means the beam starts inside the box or has it behind; above 1 the box lies
    // beyond the beam's end.
    if (t_in < 0 || t_in > 1)
        return -1;
    return t_in;
}

// Distance between two upright rectangles, 0 if they touch or overlap: gaps of 30 and 40 give 50.
// Whatever lies inside them is at least this far apart, which lets measure() skip pairs by it.
f32 box_gap(const vector2df& alo, const vector2df& ahi, const vector2df& blo, const vector2df& bhi)
{
    const f32 dx = std::max(0.f, std::max(alo.X - bhi.X, blo.X - ahi.X));
    const f32 dz = std::max(0.f, std::max(alo.Y - bhi.Y, blo.Y - ahi.Y));
    return std::sqrt(dx * dx + dz * dz);
}

} // namespace

// Distance from the beam's start to the first part hit, infinity if there is none within its
// length. `self` is left out so that a robot does not see its own body.
f32 Crobot_shapes::nearest_hit(const core::line3df& beam, int self) const
{
    const vector3df direction = beam.end - beam.start;
    const f32 length = direction.getLength();
    f32 best = std::numeric_limits<f32>::infinity();
    static const vector3df world_axes[3] = {vector3df(1, 0, 0), vector3df(0, 1, 0), vector3df(0, 0, 1)};
    for (int r = 0; r < size(); ++r) {
        const Shape& s = robots_[static_cast<size_t>(r)];
        if (r == self || s.count == 0)
            continue;
        // Most robots are nowhere near the beam: their bounds tell at once. A beam that starts
        // inside the bounds still has to look at the parts.
        const vector3df half_extent = s.bounds.getExtent() * 0.5f;
        const f32 half[3] = {half_extent.X, half_extent.Y, half_extent.Z};
        if (!s.bounds.isPointInside(beam.start) && ray_box(beam.start, direction, s.bounds.getCenter(), world_axes, half) < 0)
            continue;
        for (int i = 0; i < s.count; ++i) {
            const Part& p = s.parts[i];
            const f32 t = ray_box(beam.start, direction, p.centre, p.axis, p.half);
            // `t` is a share of the beam, so its length turns it into a distance comparable
            // between parts.
            if (t >= 0)
                best = std::min(best, t * length);
        }
    }
    return best;
}

void Crobot_shapes::measure(std::vector<Srobot_reading>& out, f32 range) const
{
    out.assign(robots_.size(), Srobot_reading());
    for (int a = 0; a < size(); ++a) {
        const Shape& sa = robots_[static_cast<size_t>(a)];
        if (sa.count == 0)
            continue;
        const vector2df alo(sa.bounds.MinEdge.X, sa.bounds.MinEdge.Z), ahi(sa.bounds.MaxEdge.X, sa.bounds.MaxEdge.Z);
        // Each pair is measured once and written to both robots' readings.
        for (int b = a + 1; b < size(); ++b) {
            const Shape& sb = robots_[static_cast<size_t>(b)];
            if (sb.count == 0)
                continue;
            const vector2df blo(sb.bounds.MinEdge.X, sb.bounds.MinEdge.Z), bhi(sb.bounds.MaxEdge.X, sb.bounds.MaxEdge.Z);
            if (box_gap(alo, ahi, blo, bhi) > range)
                continue;
            f32 gap = std::numeric_limits<f32>::infinity();
            // Nothing is closer than 0, so the first touching pair of parts ends both loops.
            for (int i = 0; i < sa.count && gap > 0; ++i) {
                const Part& p = sa.parts[i];
                for (int j = 0; j < sb.count && gap > 0; ++j) {
                    const Part& q = sb.parts[j];
                    if (p.y_high < q.y_low || q.y_high < p.y_low)
                        continue; // one passes over the other
                    if (box_gap(p.low, p.high, q.low, q.high) >= gap)
                        continue;
                    gap = std::min(gap, convex_distance(p.outline, p.count, q.outline, q.count));
                }
            }
            // This also drops pairs whose parts never share a height, as their gap is still
            // infinite.
            if (gap > range)
                continue;
            // Ties go to the lower index, so the answer does not depend on the loop's order.
            for (const int who : {a, b}) {
                Srobot_reading& r = out[static_cast<size_t>(who)];
                const int other = who == a ? b : a;
                // Each robot meets the others in rising index order, so a strict comparison keeps
                // the lower one: with robots 0 and 3 both 80 mm from robot 2, the pair (0, 2)
                // comes first and (2, 3) does not replace it.
                if (gap < r.clearance) {
                    r.clearance = gap;
                    r.nearest = other;
                }
                r.contact = r.contact || gap == 0;
            }
        }
    }
}
