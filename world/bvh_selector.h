// Triangle selector backed by a bounding-volume hierarchy: ray queries cost about log(N)
// instead of N, with the same nearest hit as the engine's plain selector.
#pragma once

#include <irrlicht.h>
#include <cfloat>
#include <cmath>
#include <utility>
#include <vector>

class CBVHTriangleSelector : public irr::scene::ITriangleSelector {
public:
    /// A part of the mesh seen from above: the rectangle along its main direction that holds
    /// it (x and z in `centre` and `axis`), with its height range. Thin along a wall, so nearness
    /// queries can tell a whole stretch of wall is no nearer than what they have.
    struct Flat_bounds {
        irr::core::vector2df centre;
        irr::core::vector2df axis; ///< unit; the other axis is (-axis.Y, axis.X)
        irr::f32 half_along, half_across;
        irr::f32 y_low, y_high;
        bool valid; ///< false where the node's placement is not a turn about the vertical
    };

    /// Triangles of `mesh` in object space; `node` (not grabbed) places them in the world.
    CBVHTriangleSelector(const irr::scene::IMesh* mesh, irr::scene::ISceneNode* node);

    irr::s32 getTriangleCount() const override;
    /// Every triangle, in mesh order.
    void getTriangles(irr::core::triangle3df* triangles, irr::s32 arraySize, irr::s32& outTriangleCount,
                      const irr::core::matrix4* transform = 0) const override;
    /// The triangles the plain selector returns for the box, in the same order.
    void getTriangles(irr::core::triangle3df* triangles, irr::s32 arraySize, irr::s32& outTriangleCount,
                      const irr::core::aabbox3d<irr::f32>& box,
                      const irr::core::matrix4* transform = 0) const override;
    /// The plain selector's triangles that the segment hits nearest, by the collision manager's
    /// own test, in mesh order: the engine's query then finds the same hit.
    void getTriangles(irr::core::triangle3df* triangles, irr::s32 arraySize, irr::s32& outTriangleCount,
                      const irr::core::line3d<irr::f32>& line,
                      const irr::core::matrix4* transform = 0) const override;
    /// What a line query works in; one per thread lets threads query at once.
    struct Line_scratch {
        std::vector<irr::u32> indices;
        std::vector<std::pair<irr::u32, irr::f32>> hits;
    };
    /// The same, with the caller's working space: changes nothing of the selector.
    void getTriangles(irr::core::triangle3df* triangles, irr::s32 arraySize, irr::s32& outTriangleCount,
                      const irr::core::line3d<irr::f32>& line, const irr::core::matrix4* transform,
                      Line_scratch& scratch) const;
    irr::scene::ISceneNode* getSceneNodeForTriangle(irr::u32 triangleIndex) const override;
    irr::u32 getSelectorCount() const override;
    irr::scene::ITriangleSelector* getSelector(irr::u32 index) override;
    const irr::scene::ITriangleSelector* getSelector(irr::u32 index) const override;

    /// Branch and bound over the hierarchy for nearness queries. `visit` is called with each
    /// world triangle that may lie within `reach` of the world box `near` on the ground plane
    /// (X and Z grown by `reach`, Y as given) and returns the reach still wanted, so the search
    /// narrows as nearer triangles turn up. `bound(world_box, flat, reach)` gives a lower bound
    /// of the distance to anything inside a part of the hierarchy (its world box, and its
    /// `Flat_bounds` in the world), exact enough to tell whether it is beyond the reach; parts
    /// bounded beyond the reach are skipped, and the part with the lower bound is searched first.
    template <class Bound, class Visit>
    void visit_near(const irr::core::aabbox3df& near, irr::f32 reach, Bound bound, Visit visit) const;

private:
    // One cache line a node, its flat bounds with it: a search of a large mesh meets each node
    // once, from memory.
    struct alignas(64) Node {
        irr::core::aabbox3df box;
        irr::u32 first; ///< right child (inner; the left one follows its parent) or first place in `triangles_` (leaf)
        irr::u32 count; ///< 0 for an inner node
        irr::core::vector2df centre, axis; ///< the flat bounds, in object space (heights: the box's)
        irr::f32 half_along, half_across;
    };

    irr::u32 build(irr::u32 begin, irr::u32 end, std::vector<irr::core::aabbox3df>& boxes,
                   std::vector<irr::core::vector3df>& centres);
    irr::core::matrix4 output_transform(const irr::core::matrix4* transform) const;
    template <class Box_test, class Triangle_test>
    void collect(Box_test box_test, Triangle_test triangle_test, std::vector<irr::u32>& out) const;
    void emit(const std::vector<irr::u32>& indices, irr::core::triangle3df* triangles, irr::s32 arraySize,
              irr::s32& outTriangleCount, const irr::core::matrix4& mat) const;

    void flatten(irr::u32 index, irr::u32 begin, irr::u32 end);

    irr::scene::ISceneNode* scene_node_;
    std::vector<irr::core::triangle3df> triangles_; ///< in the leaves' order once built
    std::vector<irr::u32> order_;    ///< per place in `triangles_`, the triangle's place in the mesh
    std::vector<irr::u32> position_; ///< per triangle of the mesh, its place in `triangles_`
    std::vector<Node> nodes_;
    irr::core::aabbox3df bounds_;
    int depth_ = 0;     ///< of the node being built
    bool sah_ = false;  ///< building the rays' hierarchy
    /// The rays' hierarchy, its triangles in its leaves' order and their places in the mesh.
    std::vector<Node> ray_nodes_;
    std::vector<irr::core::triangle3df> ray_triangles_;
    std::vector<irr::u32> ray_order_;
    mutable std::vector<irr::u32> scratch_;
    mutable Line_scratch member_scratch_; ///< for the engine's calls, from one thread
};

template <class Bound, class Visit>
void CBVHTriangleSelector::visit_near(const irr::core::aabbox3df& near, irr::f32 reach, Bound bound, Visit visit) const
{
    using namespace irr;
    if (nodes_.empty())
        return;
    const core::matrix4 mat = output_transform(0);
    // The usual placement only moves the mesh: boxes then move without the general transform.
    const bool moved_only = mat[0] == 1 && mat[1] == 0 && mat[2] == 0 && mat[4] == 0 && mat[5] == 1 &&
                            mat[6] == 0 && mat[8] == 0 && mat[9] == 0 && mat[10] == 1;
    const core::vector3df shift = mat.getTranslation();
    core::matrix4 inverse;
    if (scene_node_ && !moved_only)
        scene_node_->getAbsoluteTransformation().getInverse(inverse);
    // A turn about the vertical keeps flat bounds flat; anything else leaves only the boxes.
    const bool turned_only = std::fabs(mat[1]) < 1e-6f && std::fabs(mat[4]) < 1e-6f && std::fabs(mat[6]) < 1e-6f &&
                             std::fabs(mat[9]) < 1e-6f && std::fabs(mat[5] - 1) < 1e-6f &&
                             std::fabs(mat[0] * mat[0] + mat[2] * mat[2] - 1) < 1e-5f;
    // The query in object space: conservative for any placement of the node.
    auto object_query = [&](f32 r) {
        core::aabbox3df b(near.MinEdge.X - r, near.MinEdge.Y, near.MinEdge.Z - r, near.MaxEdge.X + r,
                          near.MaxEdge.Y, near.MaxEdge.Z + r);
        if (moved_only) {
            // What the inverse of a pure move gives, without inverting and transforming.
            b.MinEdge += -shift;
            b.MaxEdge += -shift;
        } else {
            inverse.transformBoxEx(b);
        }
        return b;
    };
    core::aabbox3df query = object_query(reach);

    // The lower bound of a node, or infinity when its box is out of the query.
    auto node_bound = [&](u32 index) {
        const Node& node = nodes_[index];
        if (!node.box.intersectsWithBox(query))
            return FLT_MAX;
        core::aabbox3df world_box(node.box);
        if (moved_only) {
            world_box.MinEdge += shift;
            world_box.MaxEdge += shift;
        } else {
            mat.transformBoxEx(world_box);
        }
        Flat_bounds flat = {node.centre, node.axis, node.half_along, node.half_across, node.box.MinEdge.Y,
                            node.box.MaxEdge.Y, true};
        if (turned_only) {
            // World x = m0 x + m8 z + tx, world z = m2 x + m10 z + tz (the engine's row vectors).
            const core::vector2df c = flat.centre, a = flat.axis;
            flat.centre.set(mat[0] * c.X + mat[8] * c.Y + shift.X, mat[2] * c.X + mat[10] * c.Y + shift.Z);
            flat.axis.set(mat[0] * a.X + mat[8] * a.Y, mat[2] * a.X + mat[10] * a.Y);
            flat.y_low += shift.Y;
            flat.y_high += shift.Y;
        } else {
            flat.valid = false;
        }
        return static_cast<f32>(bound(world_box, flat, reach));
    };

    struct Item {
        u32 node;
        f32 bound;
    };
    Item stack[64];
    int top = 0;
    stack[top++] = {0, node_bound(0)};
    while (top) {
        // Read in place, field by field: a copy of the whole item, just pushed, would wait for
        // its stores to land. Pushing below overwrites it; nothing of it is read after that.
        const Item& item = stack[--top];
        if (item.bound > reach)
            continue;
        const Node& node = nodes_[item.node];
        if (node.count) {
            for (u32 i = node.first; i < node.first + node.count; ++i) {
                const core::triangle3df& t = triangles_[i];
                if (t.isTotalOutsideBox(query))
                    continue;
                core::triangle3df world;
                if (moved_only) {
                    // What the transform gives for a pure move: adding zeros is exact.
                    world.set(t.pointA + shift, t.pointB + shift, t.pointC + shift);
                } else {
                    mat.transformVect(world.pointA, t.pointA);
                    mat.transformVect(world.pointB, t.pointB);
                    mat.transformVect(world.pointC, t.pointC);
                }
                const f32 wanted = visit(world);
                if (wanted < reach) {
                    reach = wanted;
                    query = object_query(reach);
                }
            }
            continue;
        }
        const u32 left = item.node + 1, right = node.first;
        const f32 lb = node_bound(left), rb = node_bound(right);
        // The child bounded nearer on top of the stack; what a kept child leads to is asked of
        // memory now, to arrive while other parts are bounded (large meshes live out of cache).
        auto keep = [&](u32 child, f32 b) {
            stack[top++] = {child, b};
            const Node& c = nodes_[child];
            if (c.count) {
                for (u32 i = 0; i < c.count; i += 2)
                    __builtin_prefetch(&triangles_[c.first + i]);
                __builtin_prefetch(&triangles_[c.first + c.count - 1]);
            } else {
                __builtin_prefetch(&nodes_[c.first]);
                __builtin_prefetch(&nodes_[child + 1]);
            }
        };
        if (lb <= rb) {
            if (rb <= reach)
                keep(right, rb);
            if (lb <= reach)
                keep(left, lb);
        } else {
            if (lb <= reach)
                keep(left, lb);
            if (rb <= reach)
                keep(right, rb);
        }
    }
}
