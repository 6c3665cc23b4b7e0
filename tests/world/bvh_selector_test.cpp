// The hierarchy selector answers ray queries exactly as the engine's plain selector does.
#include "world/bvh_selector.h"
#include "support/null_device.h"

#include <gtest/gtest.h>

#include <random>

using namespace irr;

namespace {

// A random soup of triangles in a 6 m cube, some long and thin like CAD walls.
scene::SMesh* random_mesh(u32 triangles, std::mt19937& rng)
{
    std::uniform_real_distribution<f32> pos(-3000, 3000), size(-200, 200);
    scene::SMesh* mesh = new scene::SMesh();
    scene::SMeshBuffer* buf = nullptr;
    for (u32 t = 0; t < triangles; ++t) {
        // Indices are 16-bit, so a buffer stops at 65535 vertices. With 30000 triangles the first
        // takes 21845 (65535 vertices) and a second takes the other 8155, so queries also have to
        // cross buffers.
        if (!buf || buf->getVertexCount() + 3 > 65535) {
            buf = new scene::SMeshBuffer();
            mesh->addMeshBuffer(buf);
            // The mesh holds its own reference from addMeshBuffer, so buf stays valid after this
            // drop.
            buf->drop();
        }
        const core::vector3df c(pos(rng), pos(rng), pos(rng));
        // Every fifth triangle reaches up to 4000 mm along x from its centre instead of 200.
        const f32 stretch = t % 5 == 0 ? 20.0f : 1.0f;
        for (int k = 0; k < 3; ++k) {
            video::S3DVertex v;
            v.Pos = c + core::vector3df(size(rng) * stretch, size(rng), size(rng));
            buf->Indices.push_back(static_cast<u16>(buf->Vertices.size()));
            buf->Vertices.push_back(v);
        }
    }
    // Buffer boxes come first, because the mesh's box is built from them.
    for (u32 i = 0; i < mesh->getMeshBufferCount(); ++i)
        mesh->getMeshBuffer(i)->recalculateBoundingBox();
    mesh->recalculateBoundingBox();
    // The caller owns the returned reference and must drop it.
    return mesh;
}

// On a miss node is null, and the point and triangle are then not compared.
struct Hit {
    scene::ISceneNode* node;
    core::vector3df point;
    core::triangle3df triangle;
};

Hit cast(scene::ISceneCollisionManager* cm, const core::line3df& ray, s32 mask)
{
    Hit h;
    h.point = core::vector3df(0, 0, 0);
    h.triangle = core::triangle3df();
    // The mask is tested against node ids; the root 0 means the whole scene.
    h.node = cm->getSceneNodeAndCollisionPointFromRay(ray, h.point, h.triangle, mask, 0, false);
    return h;
}

TEST(Bvh_selector, SameHitsAsThePlainSelectorOnRandomRays)
{
    IrrlichtDevice* device = test_support::create_null_device();
    ASSERT_NE(device, nullptr);
    scene::ISceneManager* smgr = device->getSceneManager();

    std::mt19937 rng(1234);
    scene::SMesh* mesh = random_mesh(30000, rng);
    // Placed, turned and scaled, so the object-space traversal is exercised.
    scene::IMeshSceneNode* node = smgr->addMeshSceneNode(mesh, 0, 1, core::vector3df(500, 10, -700),
                                                         core::vector3df(0, 37, 0), core::vector3df(1, 1.5f, 1));
    // No frame is drawn here to refresh the absolute transformation that the queries work with.
    node->updateAbsolutePosition();
    scene::ITriangleSelector* plain = smgr->createTriangleSelector(mesh, node);
    scene::ITriangleSelector* bvh = new CBVHTriangleSelector(mesh, node);
    EXPECT_EQ(bvh->getTriangleCount(), plain->getTriangleCount());

    std::uniform_real_distribution<f32> pos(-4000, 4000), dir(-1, 1);
    int hits = 0;
    for (int i = 0; i < 3000; ++i) {
        core::vector3df start(pos(rng), pos(rng), pos(rng));
        core::vector3df d(dir(rng), dir(rng) * (i % 3 == 0 ? 0 : 1), dir(rng)); // many level rays
        if (d.getLength() < 1e-3f)
            continue;
        d.setLength(6000);
        const core::line3df ray(start, start + d);
        // The node drops its old selector on each swap; the test's own references keep both alive
        // until the end.
        node->setTriangleSelector(plain);
        const Hit a = cast(smgr->getSceneCollisionManager(), ray, 1);
        node->setTriangleSelector(bvh);
        const Hit b = cast(smgr->getSceneCollisionManager(), ray, 1);
        ASSERT_EQ(a.node, b.node) << "ray " << i;
        if (a.node) {
            ++hits;
            // Compared without tolerance: both selectors must settle on the same triangle and the
            // same rounding.
            EXPECT_EQ(a.point, b.point) << "ray " << i;
            EXPECT_EQ(a.triangle, b.triangle) << "ray " << i;
        }
    }
    // Two misses also agree, so without enough hits the loop would prove little.
    EXPECT_GT(hits, 500);

    // Box queries return the plain selector's triangles in the same order.
    const core::aabbox3df box(-500, -500, -500, 800, 300, 900);
    // Room for the whole mesh, so neither result is cut short.
    std::vector<core::triangle3df> ta(plain->getTriangleCount()), tb(bvh->getTriangleCount());
    s32 na = 0, nb = 0;
    plain->getTriangles(ta.data(), static_cast<s32>(ta.size()), na, box);
    bvh->getTriangles(tb.data(), static_cast<s32>(tb.size()), nb, box);
    ASSERT_EQ(na, nb);
    for (s32 i = 0; i < na; ++i)
        ASSERT_EQ(ta[i], tb[i]);

    // The node itself is not dropped, since the scene manager owns it; the device goes last.
    plain->drop();
    bvh->drop();
    mesh->drop();
    device->drop();
}

} // namespace
