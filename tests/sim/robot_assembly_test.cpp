// The robot as assembled at start-up: poses, beams, animators and the on-board camera.
#include "sim/front_wheel_animator.h"
#include "sim/lidar_animator.h"
#include "sim/on_board_camera_animator.h"
#include "sim/robot_animator.h"
#include "support/null_app.h"

#include <gtest/gtest.h>

using namespace irr;
using test_support::Null_app;

namespace {

// Compares axis by axis, so the tolerance bounds each component and not the distance between the
// points. The checks are non-fatal: one call can report up to three axes, each labelled with
// `what`.
void expect_near(const core::vector3df& a, const core::vector3df& b, f32 tol, const char* what)
{
    EXPECT_NEAR(a.X, b.X, tol) << what;
    EXPECT_NEAR(a.Y, b.Y, tol) << what;
    EXPECT_NEAR(a.Z, b.Z, tol) << what;
}

// The robot starts facing world -x, so "ahead" means a smaller X: the front wheel at 8500 is 100
// ahead of the centre at 8600, the front lidar 160 ahead, and the top lidar at 8690 is 90 behind.
TEST(Robot, StartPoseWorldPositionsAndBeams)
{
    Null_app sim;
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    // Before any frame: the sensors already measure from where they sit.
    expect_near(app.robot.robot_node->getAbsolutePosition(), {8600, 25, -5000}, 1e-3f, "robot");
    expect_near(app.robot.front_wheel_node_1->getAbsolutePosition(), {8500, 25, -5082.5f}, 1e-3f, "front wheel 1");
    expect_near(app.robot.lidar_front_node->getAbsolutePosition(), {8440, 35, -5000}, 1e-3f, "front lidar");
    expect_near(app.robot.lidar_top_node->getAbsolutePosition(), {8690, 61, -5000}, 1e-3f, "top lidar");

    const struct {
        scene::ISceneNode* node;
        core::vector3df direction;
        const char* name;
    } beams[] = {
        {app.robot.lidar_front_node, {-1, 0, 0}, "Front"},
        {app.robot.lidar_left_node, {-0.7071f, 0, -0.7071f}, "Left"},
        {app.robot.lidar_right_node, {-0.7071f, 0, 0.7071f}, "Right"},
        {app.robot.lidar_top_node, {-0.5f, 0.8660f, 0}, "Top"},
    };
    for (const auto& b : beams) {
        // Dividing by 6000 tests the beam's length together with its direction: a beam of 3000
        // would come out as half a unit vector and fail. The top beam's (-0.5, 0.8660) is 60
        // degrees above the driving direction.
        const core::line3df beam = lidar_beam(b.node);
        expect_near(beam.getVector() / 6000.0f, b.direction, 1e-4f, b.name);
    }
}

TEST(Robot, FirstMeasurementComesFromTheSensor)
{
    Null_app sim;
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    // Run the animators once, as the first frame does before it draws.
    app.robot.move_and_measure(0);
    // The front beam runs along the start straight: the first wall ahead is far beyond 6 m,
    // while the side beams see the corridor walls about 1 m away.
    EXPECT_EQ(app.robot.lidar_front->distance, 0);
    // The lower bound matters as much as the upper one: a side beam that hit nothing would read 0,
    // as the front one does, and fail here.
    EXPECT_GT(app.robot.lidar_left->distance, 800);
    EXPECT_LT(app.robot.lidar_left->distance, 1200);
    EXPECT_GT(app.robot.lidar_right->distance, 800);
    EXPECT_LT(app.robot.lidar_right->distance, 1200);
}

TEST(Robot, TreeAndAnimators)
{
    Null_app sim;
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    const scene::ISceneNodeList& children = app.robot.robot_node->getChildren();
    // The order is part of the test, since the children are compared by position. The two rear
    // wheels have to come first for the animator count below.
    const scene::ISceneNode* expected[] = {app.robot.rear_wheel_node_1, app.robot.rear_wheel_node_2, app.robot.front_wheel_node_1,
                                           app.robot.front_wheel_node_2, app.robot.lidar_right_node, app.robot.lidar_left_node,
                                           app.robot.lidar_top_node, app.robot.lidar_front_node};
    // Fatal on a mismatch, because the loop indexes the eight expected entries by the number of
    // children.
    ASSERT_EQ(children.size(), 8u);
    int i = 0;
    for (scene::ISceneNodeList::ConstIterator it = children.begin(); it != children.end(); ++it, ++i) {
        EXPECT_EQ(*it, expected[i]);
        // An id of -1 has every bit set, so it would match either of the bit masks below. Having
        // no triangle selector is what leaves the robot's own parts without geometry for a
        // selector-based ray query to hit.
        EXPECT_EQ((*it)->getTriangleSelector(), nullptr);
        EXPECT_EQ((*it)->getID(), -1);
        EXPECT_FALSE((*it)->getMaterial(0).Lighting);
        EXPECT_FALSE((*it)->getMaterial(0).FogEnable);
        // Indices 0 and 1 are the rear wheels, which nothing animates; the front wheels and the
        // lidars carry one animator each.
        EXPECT_EQ((*it)->getAnimators().size(), i < 2 ? 0u : 1u);
    }
    EXPECT_EQ(app.robot.robot_node->getAnimators().size(), 1u);
    EXPECT_EQ(*app.robot.robot_node->getAnimators().begin(), app.robot.robot_animator);
    EXPECT_EQ(app.robot.lidar_left->id_bit_mask, 1);
    EXPECT_EQ(app.robot.lidar_right->id_bit_mask, 1);
    EXPECT_EQ(app.robot.lidar_front->id_bit_mask, 1);
    // The top lidar filters on a different bit from the other three, so a node whose id is 1 or 2
    // is seen by one group and not by the other.
    EXPECT_EQ(app.robot.lidar_top->id_bit_mask, 2);
}

TEST(Robot, FrontWheelsFollowSteering)
{
    Cfront_wheel_animator a;
    Null_app sim;
    ASSERT_TRUE(sim.started());
    scene::ISceneNode* wheel = sim.app().robot.front_wheel_node_1;
    // The wheel turns by -45 degrees per unit of steering: 0.5 gives -22.5 and -1 gives 45. Ending
    // on 0 after -1 shows that the rotation is set outright and does not add up from call to call.
    const std::pair<f32, core::vector3df> cases[] = {{0.5f, {90, -22.5f, 0}}, {-1, {90, 45, 0}}, {0, {90, 0, 0}}};
    for (const auto& c : cases) {
        a.steering = c.first;
        a.animateNode(wheel, 0);
        expect_near(wheel->getRotation(), c.second, 1e-5f, "wheel");
    }
}

TEST(Cameras, FreeCameraActiveAndOnBoardCameraRidesTheRobot)
{
    Null_app sim;
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    EXPECT_EQ(app.smgr->getActiveCamera(), app.maya_camera);
    EXPECT_EQ(app.maya_camera->getFarValue(), 15000);
    EXPECT_EQ(app.onboard_camera->getFarValue(), 15000);
    // Fatal, because the next line dereferences the first animator.
    ASSERT_EQ(app.onboard_camera->getAnimators().size(), 1u);
    EXPECT_EQ(*app.onboard_camera->getAnimators().begin(), app.onboard_camera_animator);
    EXPECT_EQ(app.onboard_camera_animator->followed_node, app.robot.robot_node);
    // The camera's place is read after a frame has run its animator. With the robot at (8600, 25,
    // -5000) it then sits 100 ahead and 100 above, and looks at a point 1000 ahead at the robot's
    // own height.
    sim.frame(16);
    expect_near(app.onboard_camera->getPosition(), {8500, 125, -5000}, 1e-3f, "camera");
    expect_near(app.onboard_camera->getTarget(), {7600, 25, -5000}, 1e-3f, "target");
}

} // namespace
