// The motion model: speed law, yaw law and the pose update.
#include "sim/robot_animator.h"
#include "support/null_device.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace irr;

namespace {

// One step from rest state `speed` with the given commands over `dt_ms`, on a bare node.
struct Step {
    f32 speed, throttle, steering;
    u32 dt_ms;
    f32 expect_speed, expect_acceleration;
};

class Motion : public ::testing::Test {
protected:
    void SetUp() override
    {
        device_ = test_support::create_null_device();
        node_ = device_->getSceneManager()->addEmptySceneNode();
        node_->setPosition(core::vector3df(8600, 25, -5000));
        node_->setRotation(core::vector3df(0, 0, 180));
    }
    void TearDown() override { device_->drop(); }

    IrrlichtDevice* device_ = nullptr;
    scene::ISceneNode* node_ = nullptr;
};

TEST_F(Motion, SpeedLaw)
{
    const Step cases[] = {
        {0, 0, 0, 20, 0, -1500},          // standstill stays put
        {0, -1, 0, 20, 0, -1500},         // braking at standstill: no reverse
        {0, 1, 0, 20, 130, 6500},         // full throttle from rest
        {6500, 0, 0, 10, 6479.5075f, -2049.25f}, // coasting
        {100, -1, 0, 100, 0, -9500.002f}, // braking stops at zero, never below
        {1000, 0.5f, 0, 10, 1022.98f, 2298},
    };
    for (const Step& c : cases) {
        Crobot_animator a;
        a.speed = c.speed;
        a.throttle = c.throttle;
        a.steering = c.steering;
        a.last_time = 1000;
        a.animateNode(node_, 1000 + c.dt_ms);
        EXPECT_NEAR(a.speed, c.expect_speed, 1e-3) << c.speed << " " << c.throttle;
        EXPECT_NEAR(a.acceleration, c.expect_acceleration, 1e-3) << c.speed << " " << c.throttle;
        EXPECT_EQ(a.last_time, 1000 + c.dt_ms);
    }
}

TEST_F(Motion, StandstillDoesNotMoveOrTurn)
{
    Crobot_animator a;
    a.steering = 1;
    a.animateNode(node_, 5000);
    EXPECT_EQ(node_->getPosition(), core::vector3df(8600, 25, -5000));
    EXPECT_EQ(node_->getRotation(), core::vector3df(0, 0, 180));
    EXPECT_EQ(a.yaw_rate, 0);
}

TEST_F(Motion, TopSpeedSettlesNear12582)
{
    Crobot_animator a;
    a.throttle = 1;
    for (u32 t = 10; t <= 20000; t += 10)
        a.animateNode(node_, t);
    EXPECT_NEAR(a.speed, 12582, 2);
}

TEST_F(Motion, YawLawAndTurningRadius)
{
    struct Yaw {
        f32 steering;
        f32 factor; // of the full-steering yaw rate
    } cases[] = {{1, 1}, {0.5f, 0.29375f}, {-1, -1}, {-0.5f, -0.29375f}, {0, 0}};
    for (const Yaw& c : cases) {
        // A zero time step keeps the speed at 6500 mm/s.
        Crobot_animator a;
        a.speed = 6500;
        a.steering = c.steering;
        a.animateNode(node_, 0);
        EXPECT_EQ(a.speed, 6500);
        EXPECT_NEAR(a.yaw_rate, c.factor * 6500.0f / 1650.0f, 1e-5) << c.steering;
    }
    // Full steering at 6500 mm/s: a turning radius of 1650 mm.
    Crobot_animator a;
    a.speed = 6500;
    a.steering = 1;
    a.animateNode(node_, 0);
    EXPECT_NEAR(a.speed / a.yaw_rate, 1650, 0.01);
}

TEST_F(Motion, PositiveSteeringTurnsRightAndTravelIsAlongLocalX)
{
    Crobot_animator a;
    a.speed = 2000;
    a.throttle = 0.5f;
    a.steering = 0.6f;
    a.animateNode(node_, 50);
    const core::vector3df r = node_->getRotation();
    EXPECT_LT(r.Y, 0); // right turn lowers the rotation about Y
    EXPECT_EQ(r.X, 0);
    EXPECT_EQ(r.Z, 180);
    const core::vector3df p = node_->getPosition();
    EXPECT_LT(p.X, 8600); // heading -X at the start pose
    EXPECT_GT(p.Z, -5000); // and bending toward +Z, the robot's right
    EXPECT_EQ(p.Y, 25);

    Crobot_animator left;
    left.speed = 2000;
    left.steering = -0.6f;
    left.animateNode(node_, 50);
    EXPECT_GT(node_->getRotation().Y, r.Y);
}

TEST_F(Motion, LongStallIsOneStep)
{
    Crobot_animator a;
    a.throttle = 1;
    a.animateNode(node_, 3000); // from last_time 0
    EXPECT_FLOAT_EQ(a.speed, 6500.0f * 3);
}

TEST(Motion_clone, KeepsCommandsOnly)
{
    Crobot_animator a;
    a.throttle = 0.25f;
    a.steering = -0.5f;
    a.speed = 100;
    a.last_time = 7;
    Crobot_animator* c = static_cast<Crobot_animator*>(a.createClone(nullptr));
    EXPECT_EQ(c->throttle, 0.25f);
    EXPECT_EQ(c->steering, -0.5f);
    EXPECT_EQ(c->speed, 0);
    EXPECT_EQ(c->last_time, 0u);
    c->drop();
}

} // namespace
