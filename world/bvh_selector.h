// Triangle selector backed by a bounding-volume hierarchy: ray queries cost about log(N)
// instead of N, with the same nearest hit as the engine's plain selector.
#pragma once

#include <irrlicht.h>
#include <utility>
#include <vector>

class CBVHTriangleSelector : public irr::scene::ITriangleSelector {
public:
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
    irr::scene::ISceneNode* getSceneNodeForTriangle(irr::u32 triangleIndex) const override;
    irr::u32 getSelectorCount() const override;
    irr::scene::ITriangleSelector* getSelector(irr::u32 index) override;
    const irr::scene::ITriangleSelector* getSelector(irr::u32 index) const override;

    /// Branch and bound over the hierarchy for nearness queries. `visit` is called with each
    /// world triangle that may lie within `reach` of the world box `near` on the ground plane
    /// (X and Z grown by `reach`, Y as given) and returns the reach still wanted, so the search
    /// narrows as nearer triangles turn up. `within(world_box, reach)` tells whether anything
    /// inside a world box may lie within the reach; parts of the hierarchy it rules out are
    /// skipped. Nearer parts of the hierarchy are searched first.
    template <class Within, class Visit>
    void visit_near(const irr::core::aabbox3df& near, irr::f32 reach, Within within, Visit visit) const;

private:
    struct Node {
        irr::core::aabbox3df box;
        irr::u32 first; ///< right child (inner; the left one follows its parent) or first entry of `order_` (leaf)
        irr::u32 count; ///< 0 for an inner node
    };

    irr::u32 build(irr::u32 begin, irr::u32 end, std::vector<irr::core::aabbox3df>& boxes,
                   std::vector<irr::core::vector3df>& centres);
    irr::core::matrix4 output_transform(const irr::core::matrix4* transform) const;
    template <class Box_test, class Triangle_test>
    void collect(Box_test box_test, Triangle_test triangle_test, std::vector<irr::u32>& out) const;
    void emit(const std::vector<irr::u32>& indices, irr::core::triangle3df* triangles, irr::s32 arraySize,
              irr::s32& outTriangleCount, const irr::core::matrix4& mat) const;

    irr::scene::ISceneNode* scene_node_;
    std::vector<irr::core::triangle3df> triangles_;
    std::vector<irr::u32> order_;
    std::vector<Node> nodes_;
    irr::core::aabbox3df bounds_;
    mutable std::vector<irr::u32> scratch_;
    mutable std::vector<std::pair<irr::u32, irr::f32>> hit_scratch_;
};

template <class Within, class Visit>
void CBVHTriangleSelector::visit_near(const irr::core::aabbox3df& near, irr::f32 reach, Within within, Visit visit) const
{
    using namespace irr;
    if (nodes_.empty())
        return;
    core::matrix4 inverse;
    if (scene_node_)
        scene_node_->getAbsoluteTransformation().getInverse(inverse);
    const core::matrix4 mat = output_transform(0);
    // The usual placement only moves the mesh: boxes then move without the general transform.
    const bool moved_only = mat[0] == 1 && mat[1] == 0 && mat[2] == 0 && mat[4] == 0 && mat[5] == 1 &&
                            mat[6] == 0 && mat[8] == 0 && mat[9] == 0 && mat[10] == 1;
    const core::vector3df shift = mat.getTranslation();
    // The query in object space: conservative for any placement of the node.
    auto object_query = [&](f32 r) {
        core::aabbox3df b(near.MinEdge.X - r, near.MinEdge.Y, near.MinEdge.Z - r, near.MaxEdge.X + r,
                          near.MaxEdge.Y, near.MaxEdge.Z + r);
        inverse.transformBoxEx(b);
        return b;
    };
    core::aabbox3df query = object_query(reach);
    const core::vector3df centre = query.getCenter();
    auto gap = [&](const core::aabbox3df& b) { return b.getCenter().getDistanceFromSQ(centre); };

    u32 stack[64];
    int top = 0;
    stack[top++] = 0;
    while (top) {
        const Node& node = nodes_[stack[--top]];
        if (!node.box.intersectsWithBox(query))
            continue;
        core::aabbox3df world_box(node.box);
        if (moved_only) {
            world_box.MinEdge += shift;
            world_box.MaxEdge += shift;
        } else {
            mat.transformBoxEx(world_box);
        }
        if (!within(world_box, reach))
            continue;
        if (node.count) {
            for (u32 i = node.first; i < node.first + node.count; ++i) {
                const core::triangle3df& t = triangles_[order_[i]];
                if (t.isTotalOutsideBox(query))
                    continue;
                core::triangle3df world;
                mat.transformVect(world.pointA, t.pointA);
                mat.transformVect(world.pointB, t.pointB);
                mat.transformVect(world.pointC, t.pointC);
                const f32 wanted = visit(world);
                if (wanted < reach) {
                    reach = wanted;
                    query = object_query(reach);
                }
            }
            continue;
        }
        const u32 left = static_cast<u32>(&node - nodes_.data()) + 1, right = node.first;
        // Nearer child on top of the stack.
        if (gap(nodes_[left].box) <= gap(nodes_[right].box)) {
            stack[top++] = right;
            stack[top++] = left;
        } else {
            stack[top++] = left;
            stack[top++] = right;
        }
    }
}
