// The frame: the autopilot call, the blend of driver and autopilot, the smoothing.
#include "sim/autopilot.h"
#include "sim/front_wheel_animator.h"
#include "sim/robot_animator.h"
#include "support/null_app.h"
#include "support/recording_pilot.h"

#include <gtest/gtest.h>

using namespace irr;
using test_support::Null_app;

namespace {

using test_support::Recording_pilot;

TEST(Frame, BlendsAndSmoothsCommands)
{
    Null_app sim;
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    Recording_pilot pilot;
    app.set_autopilot(&pilot);

    // Not engaged, nothing from the driver: everything decays per frame.
    app.robot_animator->throttle = 1;
    app.robot_animator->steering = -1;
    app.front_wheel_animator_1->steering = 1;
    sim.frame(10);
    EXPECT_FLOAT_EQ(app.robot_animator->throttle, 0.67f);
    EXPECT_FLOAT_EQ(app.robot_animator->steering, -0.67f);
    EXPECT_FLOAT_EQ(app.front_wheel_animator_1->steering, 0.6f);
    EXPECT_TRUE(pilot.calls.empty());

    app.autopilot_enabled = true;
    pilot.steering = 0.8f;
    pilot.throttle = 0.3f;
    struct Blend {
        f32 manual_steering, manual_throttle, steering, throttle;
    } cases[] = {{0.5f, 0, 1, 0.3f}, {0.04f, 0, 0.8f, 0.3f}, {-0.06f, -2, 0.74f, -1}};
    for (const Blend& c : cases) {
        app.manual_steering = c.manual_steering;
        app.manual_throttle = c.manual_throttle;
        app.robot_animator->steering = 0;
        app.robot_animator->throttle = 0;
        app.front_wheel_animator_2->steering = 0;
        sim.frame(10);
        EXPECT_FLOAT_EQ(app.robot_animator->steering, 0.33f * c.steering) << c.manual_steering;
        EXPECT_FLOAT_EQ(app.robot_animator->throttle, 0.33f * c.throttle) << c.manual_throttle;
        EXPECT_FLOAT_EQ(app.front_wheel_animator_2->steering, 0.4f * c.steering);
    }

    // Engaged without an autopilot: only the driver's commands.
    app.set_autopilot(nullptr);
    app.manual_steering = 0.5f;
    app.robot_animator->steering = 0;
    sim.frame(10);
    EXPECT_FLOAT_EQ(app.robot_animator->steering, 0.33f * 0.5f);
}

} // namespace
