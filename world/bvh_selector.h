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
