// The lidar overlay casts its own rays only while it is switched on.
#include "support/null_app.h"

#include <gtest/gtest.h>

using namespace irr;
using test_support::Null_app;

namespace {

// Forwards to the node's selector and counts the ray queries it answers.
class Counting_selector : public scene::ITriangleSelector {
public:
    explicit Counting_selector(scene::ITriangleSelector* inner) : inner_(inner) { inner_->grab(); }
    ~Counting_selector() override { inner_->drop(); }
    s32 getTriangleCount() const override { return inner_->getTriangleCount(); }
    void getTriangles(core::triangle3df* t, s32 n, s32& out, const core::matrix4* m = 0) const override
    {
        inner_->getTriangles(t, n, out, m);
    }
    void getTriangles(core::triangle3df* t, s32 n, s32& out, const core::aabbox3d<f32>& b,
                      const core::matrix4* m = 0) const override
    {
        inner_->getTriangles(t, n, out, b, m);
    }
    void getTriangles(core::triangle3df* t, s32 n, s32& out, const core::line3d<f32>& l,
                      const core::matrix4* m = 0) const override
    {
        ++rays;
        inner_->getTriangles(t, n, out, l, m);
    }
    scene::ISceneNode* getSceneNodeForTriangle(u32 i) const override { return inner_->getSceneNodeForTriangle(i); }
    u32 getSelectorCount() const override { return 1; }
    scene::ITriangleSelector* getSelector(u32 i) override { return i == 0 ? this : 0; }
    const scene::ITriangleSelector* getSelector(u32 i) const override { return i == 0 ? this : 0; }

    mutable int rays = 0;

private:
    scene::ITriangleSelector* inner_;
};

Counting_selector* count_rays(scene::ISceneNode* node)
{
    Counting_selector* c = new Counting_selector(node->getTriangleSelector());
    node->setTriangleSelector(c);
    c->drop();
    return c;
}

TEST(Lidar_overlay, CastsRaysOnlyWhileShown)
{
    Null_app sim;
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    Counting_selector* border = count_rays(app.border_node);
    Counting_selector* arch = count_rays(app.arch_node);

    // Just before the arch, so that the top beam enters the arch's box too.
    app.robot_node->setPosition(core::vector3df(3000, 25, -5000));
    sim.frame(16); // sensors see a node's placement one pass late
    border->rays = arch->rays = 0;
    sim.frame(16); // the sensors alone: three level beams on the border, the top one on the arch
    const int border_sensor = border->rays, arch_sensor = arch->rays;
    EXPECT_EQ(border_sensor, 3);
    EXPECT_EQ(arch_sensor, 1);

    sim.press(KEY_F5);
    border->rays = arch->rays = 0;
    sim.frame(16);
    EXPECT_EQ(border->rays, 2 * border_sensor);
    EXPECT_EQ(arch->rays, 2 * arch_sensor);

    sim.press(KEY_F5);
    border->rays = arch->rays = 0;
    sim.frame(16);
    EXPECT_EQ(border->rays, border_sensor);
    EXPECT_EQ(arch->rays, arch_sensor);
}

} // namespace
