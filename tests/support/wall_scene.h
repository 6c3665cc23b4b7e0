// Walls made of triangles, on a null device, behind the hierarchy selector: for tests that
// compare a search over the walls with a look at every triangle.
#pragma once

#include <irrlicht.h>

class CBVHTriangleSelector;

namespace test_support {

class Wall_scene {
public:
    Wall_scene();
    ~Wall_scene();
    Wall_scene(const Wall_scene&) = delete;
    Wall_scene& operator=(const Wall_scene&) = delete;

    irr::scene::ISceneManager* smgr() { return device_->getSceneManager(); }
    void triangle(const irr::core::vector3df& a, const irr::core::vector3df& b, const irr::core::vector3df& c);
    /// A block over the outline q (x, z), from `low` to `high`, sides and top; `inside_out` lists
    /// its triangles' corners the other way round.
    void block(const irr::core::vector2df (&q)[4], bool inside_out = false, irr::f32 low = 0, irr::f32 high = 100);
    /// The walls' node with our hierarchy selector, once every triangle is in; the node holds
    /// the selector.
    const CBVHTriangleSelector* place();

private:
    irr::IrrlichtDevice* device_ = nullptr;
    irr::scene::SMesh* mesh_ = nullptr;
    irr::scene::SMeshBuffer* buf_ = nullptr;
};

} // namespace test_support
