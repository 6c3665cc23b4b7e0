#include "world/bvh_selector.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

using namespace irr;

namespace {

constexpr u32 leaf_size = 4;

// Segment start + t * dir, t in [0, 1], against boxes widened by `margin` so that rounding
// never drops a triangle the exact test would hit. The reciprocals of the direction are taken
// once per segment: a ray meets dozens of boxes.
struct Segment {
    Segment(const core::vector3df& start, const core::vector3df& dir, f32 margin) : margin(margin)
    {
        const f32 d[3] = {dir.X, dir.Y, dir.Z};
        const f32 p[3] = {start.X, start.Y, start.Z};
        for (int a = 0; a < 3; ++a) {
            s[a] = p[a];
            flat[a] = std::fabs(d[a]) < 1e-12f;
            inv[a] = flat[a] ? 0 : 1.0f / d[a];
        }
    }
    /// On contact, `entry` is where the segment enters the box.
    bool enters(const core::aabbox3df& b, f32& entry) const
    {
        f32 t0 = 0, t1 = 1;
        const f32 lo[3] = {b.MinEdge.X - margin, b.MinEdge.Y - margin, b.MinEdge.Z - margin};
        const f32 hi[3] = {b.MaxEdge.X + margin, b.MaxEdge.Y + margin, b.MaxEdge.Z + margin};
        for (int a = 0; a < 3; ++a) {
            if (flat[a]) {
                if (s[a] < lo[a] || s[a] > hi[a])
                    return false;
                continue;
            }
            f32 ta = (lo[a] - s[a]) * inv[a], tb = (hi[a] - s[a]) * inv[a];
            if (ta > tb)
                std::swap(ta, tb);
            t0 = std::max(t0, ta);
            t1 = std::min(t1, tb);
            if (t0 > t1)
                return false;
        }
        entry = t0;
        return true;
    }
    f32 s[3], inv[3];
    bool flat[3];
    f32 margin;
};

core::aabbox3df box_of(const core::triangle3df& t)
{
    core::aabbox3df b(t.pointA);
    b.addInternalPoint(t.pointB);
    b.addInternalPoint(t.pointC);
    return b;
}

} // namespace

CBVHTriangleSelector::CBVHTriangleSelector(const scene::IMesh* mesh, scene::ISceneNode* node) : scene_node_(node)
{
    bounds_.reset(0.f, 0.f, 0.f);
    if (mesh) {
        for (u32 i = 0; i < mesh->getMeshBufferCount(); ++i) {
            const scene::IMeshBuffer* buf = mesh->getMeshBuffer(i);
            const u16* idx = buf->getIndices();
            for (u32 j = 0; j + 2 < buf->getIndexCount(); j += 3) {
                triangles_.push_back(core::triangle3df(buf->getPosition(idx[j]), buf->getPosition(idx[j + 1]),
                                                       buf->getPosition(idx[j + 2])));
                const core::triangle3df& t = triangles_.back();
                bounds_.addInternalPoint(t.pointA);
                bounds_.addInternalPoint(t.pointB);
                bounds_.addInternalPoint(t.pointC);
            }
        }
    }
    const u32 n = static_cast<u32>(triangles_.size());
    std::vector<core::aabbox3df> boxes(n);
    std::vector<core::vector3df> centres(n);
    order_.resize(n);
    for (u32 i = 0; i < n; ++i) {
        boxes[i] = box_of(triangles_[i]);
        centres[i] = boxes[i].getCenter();
        order_[i] = i;
    }
    // Two hierarchies over the same triangles. Rays go through one split by surface area:
    // they enter fewer boxes, and a ray's answer does not depend on the hierarchy. Searches
    // near a place (wall contact) keep the one split at the median, whose order of search
    // their answers were measured with.
    if (n) {
        sah_ = true;
        build(0, n, boxes, centres);
        ray_nodes_.swap(nodes_);
        ray_order_ = order_;
        ray_triangles_.resize(n);
        for (u32 i = 0; i < n; ++i)
            ray_triangles_[i] = triangles_[ray_order_[i]];
        sah_ = false;
        nodes_.clear();
        for (u32 i = 0; i < n; ++i)
            order_[i] = i;
    }
    nodes_.reserve(n ? 2 * (n / leaf_size + 1) : 1);
    if (n)
        build(0, n, boxes, centres);
    // Triangles in the leaves' order: a leaf's triangles lie together in memory, which large
    // meshes need (a search looks at a few leaves, each a cache line or two).
    std::vector<core::triangle3df> in_leaves(n);
    position_.resize(n);
    for (u32 i = 0; i < n; ++i) {
        in_leaves[i] = triangles_[order_[i]];
        position_[order_[i]] = i;
    }
    triangles_.swap(in_leaves);
    // A ray meets a handful of triangles: room made now keeps the per-frame queries off the heap.
    member_scratch_.hits.reserve(256);
    member_scratch_.indices.reserve(256);
    scratch_.reserve(256);
}

u32 CBVHTriangleSelector::build(u32 begin, u32 end, std::vector<core::aabbox3df>& boxes,
                                std::vector<core::vector3df>& centres)
{
    const u32 index = static_cast<u32>(nodes_.size());
    nodes_.push_back(Node());
    core::aabbox3df box = boxes[order_[begin]];
    core::aabbox3df centre_box(centres[order_[begin]]);
    for (u32 i = begin + 1; i < end; ++i) {
        box.addInternalBox(boxes[order_[i]]);
        centre_box.addInternalPoint(centres[order_[i]]);
    }
    nodes_[index].box = box;
    if (!sah_) // only searches near a place read the flat bounds
        flatten(index, begin, end);
    if (end - begin <= leaf_size) {
        nodes_[index].first = begin;
        nodes_[index].count = end - begin;
        return index;
    }
    // For rays: split where the children's surfaces, weighed by their triangles, are least
    // (binned along the widest spread of the centres), the median deep down or where the
    // centres do not spread. Otherwise the median along the widest spread; depth below 33.
    const core::vector3df extent = centre_box.getExtent();
    const int axis = extent.X >= extent.Y && extent.X >= extent.Z ? 0 : (extent.Y >= extent.Z ? 1 : 2);
    auto along = [axis](const core::vector3df& v) { return axis == 0 ? v.X : axis == 1 ? v.Y : v.Z; };
    const f32 low = along(centre_box.MinEdge), spread = along(extent);
    u32 mid = begin + (end - begin) / 2;
    constexpr int bins = 16;
    auto bin_of = [&](u32 k) {
        const int b = static_cast<int>((along(centres[k]) - low) / spread * bins);
        return std::min(std::max(b, 0), bins - 1);
    };
    bool binned = false;
    if (sah_ && depth_ < 32 && spread > 0) {
        u32 count[bins] = {};
        core::aabbox3df box_in[bins];
        for (u32 i = begin; i < end; ++i) {
            const int b = bin_of(order_[i]);
            if (count[b]++ == 0)
                box_in[b] = boxes[order_[i]];
            else
                box_in[b].addInternalBox(boxes[order_[i]]);
        }
        auto area = [](const core::aabbox3df& b) {
            const core::vector3df e = b.getExtent();
            return e.X * e.Y + e.Y * e.Z + e.Z * e.X;
        };
        // Left sides from below, right sides from above; the split after bin `best`.
        f32 right_cost[bins] = {};
        core::aabbox3df right_box;
        u32 right_count = 0;
        for (int b = bins - 1; b > 0; --b) {
            if (count[b]) {
                right_count ? right_box.addInternalBox(box_in[b]) : void(right_box = box_in[b]);
                right_count += count[b];
            }
            right_cost[b] = right_count ? area(right_box) * right_count : 0;
        }
        core::aabbox3df left_box;
        u32 left_count = 0;
        f32 best_cost = FLT_MAX;
        int best = -1;
        for (int b = 0; b + 1 < bins; ++b) {
            if (count[b]) {
                left_count ? left_box.addInternalBox(box_in[b]) : void(left_box = box_in[b]);
                left_count += count[b];
            }
            if (!left_count || left_count == end - begin)
                continue;
            const f32 cost = area(left_box) * left_count + right_cost[b + 1];
            if (cost < best_cost)
                best_cost = cost, best = b;
        }
        if (best >= 0) {
            mid = static_cast<u32>(std::partition(order_.begin() + begin, order_.begin() + end,
                                                  [&](u32 k) { return bin_of(k) <= best; }) -
                                   order_.begin());
            binned = mid > begin && mid < end;
        }
    }
    if (!binned) {
        mid = begin + (end - begin) / 2;
        std::nth_element(order_.begin() + begin, order_.begin() + mid, order_.begin() + end,
                         [&](u32 a, u32 b) { return along(centres[a]) < along(centres[b]); });
    }
    ++depth_;
    build(begin, mid, boxes, centres); // the left child sits right after its parent
    const u32 right = build(mid, end, boxes, centres);
    --depth_;
    nodes_[index].first = right;
    nodes_[index].count = 0;
    return index;
}

void CBVHTriangleSelector::flatten(u32 index, u32 begin, u32 end)
{
    // Main direction of the corners seen from above (least squares), then the rectangle along it.
    double mx = 0, mz = 0, sxx = 0, sxz = 0, szz = 0;
    const double count = 3.0 * (end - begin);
    for (u32 i = begin; i < end; ++i)
        for (const core::vector3df* p : {&triangles_[order_[i]].pointA, &triangles_[order_[i]].pointB,
                                          &triangles_[order_[i]].pointC}) {
            mx += p->X;
            mz += p->Z;
        }
    mx /= count;
    mz /= count;
    for (u32 i = begin; i < end; ++i)
        for (const core::vector3df* p : {&triangles_[order_[i]].pointA, &triangles_[order_[i]].pointB,
                                          &triangles_[order_[i]].pointC}) {
            const double dx = p->X - mx, dz = p->Z - mz;
            sxx += dx * dx;
            sxz += dx * dz;
            szz += dz * dz;
        }
    const double angle = 0.5 * std::atan2(2 * sxz, sxx - szz);
    const double ux = std::cos(angle), uz = std::sin(angle);
    double lo_u = 1e300, hi_u = -1e300, lo_v = 1e300, hi_v = -1e300;
    for (u32 i = begin; i < end; ++i)
        for (const core::vector3df* p : {&triangles_[order_[i]].pointA, &triangles_[order_[i]].pointB,
                                          &triangles_[order_[i]].pointC}) {
            const double dx = p->X - mx, dz = p->Z - mz;
            const double u = dx * ux + dz * uz, v = -dx * uz + dz * ux;
            lo_u = std::min(lo_u, u);
            hi_u = std::max(hi_u, u);
            lo_v = std::min(lo_v, v);
            hi_v = std::max(hi_v, v);
        }
    const double cu = (lo_u + hi_u) / 2, cv = (lo_v + hi_v) / 2;
    Node& f = nodes_[index];
    f.centre.set(static_cast<f32>(mx + cu * ux - cv * uz), static_cast<f32>(mz + cu * uz + cv * ux));
    f.axis.set(static_cast<f32>(ux), static_cast<f32>(uz));
    // A hair wider than the corners: rounding must never leave a triangle outside.
    const double pad = 1e-3 + 1e-6 * (std::fabs(mx) + std::fabs(mz));
    f.half_along = static_cast<f32>((hi_u - lo_u) / 2 + pad);
    f.half_across = static_cast<f32>((hi_v - lo_v) / 2 + pad);
}

template <class Box_test, class Triangle_test>
void CBVHTriangleSelector::collect(Box_test box_test, Triangle_test triangle_test, std::vector<u32>& out) const
{
    out.clear();
    if (nodes_.empty())
        return;
    u32 stack[64];
    int top = 0;
    stack[top++] = 0;
    while (top) {
        const u32 at = stack[--top];
        const Node& node = nodes_[at];
        if (!box_test(node.box))
            continue;
        if (node.count) {
            for (u32 i = node.first; i < node.first + node.count; ++i)
                if (triangle_test(triangles_[i]))
                    out.push_back(order_[i]);
            continue;
        }
        stack[top++] = node.first;
        stack[top++] = at + 1;
    }
    // Mesh order, as the plain selector returns them, so ties resolve the same way.
    std::sort(out.begin(), out.end());
}

core::matrix4 CBVHTriangleSelector::output_transform(const core::matrix4* transform) const
{
    core::matrix4 mat;
    if (transform)
        mat = *transform;
    if (scene_node_)
        mat *= scene_node_->getAbsoluteTransformation();
    return mat;
}

void CBVHTriangleSelector::emit(const std::vector<u32>& indices, core::triangle3df* triangles, s32 arraySize,
                                s32& outTriangleCount, const core::matrix4& mat) const
{
    s32 n = 0;
    for (u32 i : indices) {
        if (n >= arraySize)
            break;
        const core::triangle3df& t = triangles_[position_[i]];
        mat.transformVect(triangles[n].pointA, t.pointA);
        mat.transformVect(triangles[n].pointB, t.pointB);
        mat.transformVect(triangles[n].pointC, t.pointC);
        ++n;
    }
    outTriangleCount = n;
}

s32 CBVHTriangleSelector::getTriangleCount() const { return static_cast<s32>(triangles_.size()); }

void CBVHTriangleSelector::getTriangles(core::triangle3df* triangles, s32 arraySize, s32& outTriangleCount,
                                        const core::matrix4* transform) const
{
    const core::matrix4 mat = output_transform(transform);
    s32 n = 0;
    for (u32 at : position_) {
        if (n >= arraySize)
            break;
        const core::triangle3df& t = triangles_[at];
        mat.transformVect(triangles[n].pointA, t.pointA);
        mat.transformVect(triangles[n].pointB, t.pointB);
        mat.transformVect(triangles[n].pointC, t.pointC);
        ++n;
    }
    outTriangleCount = n;
}

// World to object space for the selector's node (identity without one).
static core::matrix4 to_object(const scene::ISceneNode* node)
{
    core::matrix4 inverse;
    if (node)
        node->getAbsoluteTransformation().getInverse(inverse);
    return inverse;
}

// The query box in object space, exactly as the plain selector computes it.
static core::aabbox3df object_box(const core::matrix4& inverse, const core::aabbox3df& box)
{
    core::aabbox3df t(box);
    inverse.transformBoxEx(t);
    return t;
}

void CBVHTriangleSelector::getTriangles(core::triangle3df* triangles, s32 arraySize, s32& outTriangleCount,
                                        const core::aabbox3d<f32>& box, const core::matrix4* transform) const
{
    outTriangleCount = 0;
    const core::aabbox3df t = object_box(to_object(scene_node_), box);
    if (!t.intersectsWithBox(bounds_))
        return;
    collect([&](const core::aabbox3df& b) { return b.intersectsWithBox(t); },
            [&](const core::triangle3df& tri) { return !tri.isTotalOutsideBox(t); }, scratch_);
    emit(scratch_, triangles, arraySize, outTriangleCount, output_transform(transform));
}

// Front to back through the hierarchy, testing each candidate exactly as the engine's collision
// manager will (same world triangle, same ray, same test). Boxes the segment enters beyond the
// nearest hit so far cannot hold a nearer one and are skipped, so the cost stays near log(N).
// Only the triangles at the nearest distance are returned, in mesh order: the engine then
// picks the same triangle and point as it would from the plain selector's whole list.
void CBVHTriangleSelector::getTriangles(core::triangle3df* triangles, s32 arraySize, s32& outTriangleCount,
                                        const core::line3d<f32>& line, const core::matrix4* transform) const
{
    getTriangles(triangles, arraySize, outTriangleCount, line, transform, member_scratch_);
}

void CBVHTriangleSelector::getTriangles(core::triangle3df* triangles, s32 arraySize, s32& outTriangleCount,
                                        const core::line3d<f32>& line, const core::matrix4* transform,
                                        Line_scratch& scratch) const
{
    outTriangleCount = 0;
    core::aabbox3df line_box(line.start);
    line_box.addInternalPoint(line.end);
    const core::matrix4 inverse = to_object(scene_node_);
    const core::aabbox3df t = object_box(inverse, line_box);
    if (ray_nodes_.empty() || !t.intersectsWithBox(bounds_))
        return;

    core::vector3df start = line.start, end = line.end;
    inverse.transformVect(start);
    inverse.transformVect(end);
    const core::vector3df dir = end - start;
    const f32 scale = std::max(std::max(std::fabs(bounds_.MinEdge.X), std::fabs(bounds_.MaxEdge.X)),
                               std::max(std::max(std::fabs(bounds_.MinEdge.Y), std::fabs(bounds_.MaxEdge.Y)),
                                        std::max(std::fabs(bounds_.MinEdge.Z), std::fabs(bounds_.MaxEdge.Z))));
    const f32 margin = 0.05f + scale * 1e-5f; // object-space length covering rounding
    const f32 object_length = dir.getLength();
    const f32 slack = object_length > 0 ? margin / object_length : 1;

    // The engine's own test (collision manager): world ray, unit direction, squared distances.
    const core::matrix4 mat = output_transform(transform);
    const core::vector3df linevect = line.getVector().normalize();
    const f32 raylength = line.getLengthSQ();
    const f32 world_length = std::sqrt(raylength);

    f32 nearest = FLT_MAX; // squared world distance of the nearest hit so far
    f32 limit = 2;          // the same as a segment parameter, with the rounding slack
    std::vector<std::pair<u32, f32>>& hits = scratch.hits;
    hits.clear();

    struct Item {
        u32 node;
        f32 entry;
    };
    Item stack[64];
    int top = 0;
    f32 entry = 0;
    const Segment segment(start, dir, margin);
    if (segment.enters(ray_nodes_[0].box, entry))
        stack[top++] = {0, entry};
    while (top) {
        const Item item = stack[--top];
        if (item.entry > limit)
            continue;
        const Node& node = ray_nodes_[item.node];
        if (node.count) {
            for (u32 i = node.first; i < node.first + node.count; ++i) {
                const u32 k = ray_order_[i];
                const core::triangle3df& tri = ray_triangles_[i];
                if (tri.isTotalOutsideBox(t) || !segment.enters(box_of(tri), entry) ||
                    entry > limit)
                    continue;
                core::triangle3df world;
                mat.transformVect(world.pointA, tri.pointA);
                mat.transformVect(world.pointB, tri.pointB);
                mat.transformVect(world.pointC, tri.pointC);
                core::vector3df at;
                if (!world.getIntersectionWithLine(line.start, linevect, at))
                    continue;
                const f32 tmp = at.getDistanceFromSQ(line.start);
                const f32 tmp2 = at.getDistanceFromSQ(line.end);
                if (!(tmp < raylength && tmp2 < raylength) || tmp > nearest)
                    continue;
                nearest = tmp;
                limit = (world_length > 0 ? std::sqrt(tmp) / world_length : 0) + slack;
                hits.push_back({k, tmp});
            }
            continue;
        }
        const u32 left = item.node + 1, right = node.first;
        f32 le = 0, re = 0;
        const bool l = segment.enters(ray_nodes_[left].box, le);
        const bool r = segment.enters(ray_nodes_[right].box, re);
        // Nearer child on top of the stack.
        if (l && r) {
            if (le <= re) {
                stack[top++] = {right, re};
                stack[top++] = {left, le};
            } else {
                stack[top++] = {left, le};
                stack[top++] = {right, re};
            }
        } else if (l) {
            stack[top++] = {left, le};
        } else if (r) {
            stack[top++] = {right, re};
        }
    }

    std::vector<u32>& nearest_hits = scratch.indices;
    nearest_hits.clear();
    for (const auto& h : hits)
        if (h.second == nearest)
            nearest_hits.push_back(h.first);
    std::sort(nearest_hits.begin(), nearest_hits.end());
    emit(nearest_hits, triangles, arraySize, outTriangleCount, mat);
}

scene::ISceneNode* CBVHTriangleSelector::getSceneNodeForTriangle(u32) const { return scene_node_; }

u32 CBVHTriangleSelector::getSelectorCount() const { return 1; }

scene::ITriangleSelector* CBVHTriangleSelector::getSelector(u32 index) { return index == 0 ? this : 0; }

const scene::ITriangleSelector* CBVHTriangleSelector::getSelector(u32 index) const { return index == 0 ? this : 0; }
