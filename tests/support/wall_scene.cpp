/*
 * Collects triangles into one mesh and hangs it in a null-device scene behind a BVH selector.
 * Triangles come first, through triangle() or block(), and place() then measures the mesh and
 * builds the selector from what is there. The mesh belongs to this object and to the scene by
 * reference count.
 */
#include "support/wall_scene.h"

#include "support/null_device.h"
#include "world/bvh_selector.h"

using namespace irr;

namespace test_support {

Wall_scene::Wall_scene() : device_(create_null_device()), mesh_(new scene::SMesh()) {}

Wall_scene::~Wall_scene()
{
    mesh_->drop();
    if (device_)
        device_->drop();
}

void Wall_scene::triangle(const core::vector3df& a, const core::vector3df& b, const core::vector3df& c)
{
    // Indices are 16 bits wide, so a buffer is full at 65535 vertices, which is 21845 triangles;
    // the next one opens a new buffer.
    if (!buf_ || buf_->Vertices.size() + 3 > 65535) {
        buf_ = new scene::SMeshBuffer();
        mesh_->addMeshBuffer(buf_);
        // The mesh took its own reference; buf_ stays usable because the mesh keeps the buffer
        // alive.
        buf_->drop();
    }
    for (const core::vector3df* v : {&a, &b, &c}) {
        buf_->Indices.push_back(static_cast<u16>(buf_->Vertices.size()));
        buf_->Vertices.push_back(
            video::S3DVertex(*v, core::vector3df(0, 1, 0), video::SColor(255, 255, 255, 255), core::vector2df(0, 0)));
    }
}

void Wall_scene::block(const core::vector2df (&q)[4], bool inside_out, f32 low, f32 high)
{
    auto add = [&](const core::vector3df& a, const core::vector3df& b, const core::vector3df& c) {
        if (inside_out)
            triangle(a, c, b);
        else
            triangle(a, b, c);
    };
    for (int i = 0; i < 4; ++i) {
        const core::vector2df& p = q[i];
        const core::vector2df& r = q[(i + 1) % 4];
        const core::vector3df p0(p.X, low, p.Y), p1(p.X, high, p.Y), r0(r.X, low, r.Y), r1(r.X, high, r.Y);
        add(p0, r0, r1);
        add(p0, r1, p1);
    }
    add(core::vector3df(q[0].X, high, q[0].Y), core::vector3df(q[1].X, high, q[1].Y), core::vector3df(q[2].X, high, q[2].Y));
    add(core::vector3df(q[0].X, high, q[0].Y), core::vector3df(q[2].X, high, q[2].Y), core::vector3df(q[3].X, high, q[3].Y));
}

const CBVHTriangleSelector* Wall_scene::place()
{
    for (u32 i = 0; i < mesh_->getMeshBufferCount(); ++i)
        mesh_->getMeshBuffer(i)->recalculateBoundingBox();
    // The mesh's box is put together from the buffers' boxes, so those have to be up to date
    // first.
    mesh_->recalculateBoundingBox();
    scene::IMeshSceneNode* walls = smgr()->addMeshSceneNode(mesh_, 0, 1);
    walls->updateAbsolutePosition();
    CBVHTriangleSelector* selector = new CBVHTriangleSelector(mesh_, walls);
    walls->setTriangleSelector(selector);
    // Leaves the node as the holder: callers must not drop the returned pointer.
    selector->drop();
    return selector;
}

} // namespace test_support
