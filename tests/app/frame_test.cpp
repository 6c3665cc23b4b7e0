// The frame: the autopilot call, the blend of driver and autopilot, the smoothing.
#include "sim/autopilot.h"
#include "sim/front_wheel_animator.h"
#include "sim/robot_animator.h"
#include "app/trace.h"
#include "sim/lidar_animator.h"
#include "sim/scan_animator.h"
#include "sim/sensor.h"
#include "support/archive.h"
#include "support/console_capture.h"
#include "support/null_app.h"
#include "support/recording_pilot.h"

#include <gtest/gtest.h>

#include <vector>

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
    app.robot.robot_animator->throttle = 1;
    app.robot.robot_animator->steering = -1;
    app.robot.front_wheel_animator_1->steering = 1;
    sim.frame(10);
    EXPECT_FLOAT_EQ(app.robot.robot_animator->throttle, 0.67f);
    EXPECT_FLOAT_EQ(app.robot.robot_animator->steering, -0.67f);
    EXPECT_FLOAT_EQ(app.robot.front_wheel_animator_1->steering, 0.6f);
    EXPECT_TRUE(pilot.calls.empty());

    app.robot.autopilot_enabled = true;
    pilot.steering = 0.8f;
    pilot.throttle = 0.3f;
    struct Blend {
        f32 manual_steering, manual_throttle, steering, throttle;
    } cases[] = {{0.5f, 0, 1, 0.3f}, {0.04f, 0, 0.8f, 0.3f}, {-0.06f, -2, 0.74f, -1}};
    for (const Blend& c : cases) {
        app.robot.manual_steering = c.manual_steering;
        app.robot.manual_throttle = c.manual_throttle;
        app.robot.robot_animator->steering = 0;
        app.robot.robot_animator->throttle = 0;
        app.robot.front_wheel_animator_2->steering = 0;
        sim.frame(10);
        EXPECT_FLOAT_EQ(app.robot.robot_animator->steering, 0.33f * c.steering) << c.manual_steering;
        EXPECT_FLOAT_EQ(app.robot.robot_animator->throttle, 0.33f * c.throttle) << c.manual_throttle;
        EXPECT_FLOAT_EQ(app.robot.front_wheel_animator_2->steering, 0.4f * c.steering);
    }

    // Engaged without an autopilot: only the driver's commands.
    app.set_autopilot(nullptr);
    app.robot.manual_steering = 0.5f;
    app.robot.robot_animator->steering = 0;
    sim.frame(10);
    EXPECT_FLOAT_EQ(app.robot.robot_animator->steering, 0.33f * 0.5f);
}

// A reset to rest (the link's, a batch's) leaves nothing of the run before it: the same
// commands drive the same motion as from the start, to the bit. The reset key keeps the
// smoothed commands, as designed, and so drives off again.
TEST(Frame, ResetToRestDrivesAsFromTheStart)
{
    Null_app sim;
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    Recording_pilot pilot;
    app.set_autopilot(&pilot);
    struct Pose {
        f32 x, z, heading, speed, wheel;
        bool operator==(const Pose& o) const
        {
            return x == o.x && z == o.z && heading == o.heading && speed == o.speed && wheel == o.wheel;
        }
    };
    // Full throttle while turning, then coasting: every smoothed value is far from rest.
    auto drive = [&](u32 from) {
        std::vector<Pose> poses;
        for (int k = 0; k < 120; ++k) {
            pilot.steering = k < 60 ? 0.7f : -0.4f;
            pilot.throttle = k < 90 ? 1.0f : 0.0f;
            app.step_simulation(from + 10u * static_cast<u32>(k + 1));
            const core::vector3df p = app.robot.robot_node->getPosition();
            poses.push_back({p.X, p.Z, app.robot.robot_node->getRotation().Y, app.robot.robot_animator->speed,
                             app.robot.front_wheel_node_1->getRotation().Y});
        }
        return poses;
    };
    app.robot.engage_autopilot(0);
    const std::vector<Pose> first = drive(0);
    ASSERT_GT(app.robot.robot_animator->speed, 1000);
    app.robot.reset_to_rest(1200);
    app.robot.engage_autopilot(1200);
    const std::vector<Pose> again = drive(1200);
    for (size_t k = 0; k < first.size(); ++k)
        ASSERT_TRUE(first[k] == again[k]) << "step " << k << " after the reset differs from the start";

    // The reset key: under throttle 0 the smoothed throttle left from before moves the robot.
    pilot.throttle = 1;
    for (u32 t = 2410; t <= 3000; t += 10)
        app.step_simulation(t);
    app.robot.reset_to_start(3000);
    app.robot.engage_autopilot(3000);
    pilot.throttle = 0;
    app.step_simulation(3010);
    EXPECT_GT(app.robot.robot_animator->speed, 0);
    app.robot.reset_to_rest(3010);
    app.robot.engage_autopilot(3010);
    app.step_simulation(3020);
    EXPECT_EQ(app.robot.robot_animator->speed, 0);
}

// A robot's state taken between two steps and put back: the robot goes on exactly as it went on
// after the state was taken, its readings, noise, lap timing and wall contact included, for the
// design's robot and for the scanner car.
TEST(Frame, RestoredStateGoesOnAsBefore)
{
    for (const std::string& robot : {std::string(), std::string(ZURIDO_SOURCE_DIR "/robots/scanner.robot")}) {
        SCOPED_TRACE(robot.empty() ? "design" : robot);
        Null_app sim(test_support::built_archive(), nullptr, robot);
        ASSERT_TRUE(sim.started()) << sim.init_output();
        Capp& app = sim.app();
        Cwall_contact walls = robot_wall_contact(app);
        test_support::Console_capture console; // lap lines
        app.robot.engage_autopilot(0);
        u32 now = 0;
        for (; now < 9000; now += 10) // into the first lap, after a gate pass
            app.step_simulation(now + 10);
        const Srobot_state saved = app.robot.save_state();
        auto branch = [&] {
            std::vector<std::vector<double>> seen;
            for (u32 t = now + 10; t <= now + 3000; t += 10) {
                app.step_simulation(t);
                const Swall_reading w = walls.measure();
                const core::vector3df p = app.robot.robot_node->getAbsolutePosition();
                std::vector<double> v = {p.X, p.Z, app.robot.robot_node->getRotation().Y, app.robot.robot_animator->speed,
                                         app.robot.front_wheel_node_2->getAbsoluteTransformation()[0],
                                         static_cast<double>(app.robot.lap_count), app.robot.best_lap_time, w.clearance,
                                         static_cast<double>(w.contact)};
                for (const Clidar_animator* l : app.robot.beams)
                    v.push_back(l->distance);
                for (const Cscan_animator* sc : app.robot.scanners)
                    v.insert(v.end(), sc->distances.begin(), sc->distances.end());
                seen.push_back(v);
            }
            return seen;
        };
        const auto first = branch();
        app.robot.restore_state(saved);
        const auto again = branch();
        ASSERT_EQ(first.size(), again.size());
        for (size_t k = 0; k < first.size(); ++k)
            ASSERT_TRUE(first[k] == again[k]) << "step " << k << " after the restore differs";
        EXPECT_GE(app.robot.lap_count, 1u);
    }
}

// Everything of a robot that changes during a run is in its state: a robot of another engine,
// given the state of one in the middle of its run, goes on exactly as that one does (a value
// kept anywhere else, say in an animator, would start from the fresh robot's and show).
TEST(Frame, StateCarriesTheRunToAnotherRobot)
{
    for (const std::string& robot : {std::string(), std::string(ZURIDO_SOURCE_DIR "/robots/scanner.robot")}) {
        SCOPED_TRACE(robot.empty() ? "design" : robot);
        Null_app one(test_support::built_archive(), nullptr, robot), other(test_support::built_archive(), nullptr, robot);
        ASSERT_TRUE(one.started()) << one.init_output();
        ASSERT_TRUE(other.started()) << other.init_output();
        test_support::Console_capture console; // lap lines
        one.app().robot.engage_autopilot(0);
        other.app().robot.engage_autopilot(0);
        u32 now = 0;
        for (; now < 9000; now += 10) // into the first lap, after a gate pass
            one.app().step_simulation(now + 10);
        other.app().step_simulation(10); // a step of its own first: nothing of it may be left
        other.app().robot.restore_state(one.app().robot.save_state());
        auto readings = [&](Capp& app) {
            const core::vector3df p = app.robot.robot_node->getAbsolutePosition();
            std::vector<double> v = {p.X, p.Z, app.robot.robot_node->getRotation().Y, app.robot.robot_animator->speed,
                                     app.robot.front_wheel_node_2->getAbsoluteTransformation()[0],
                                     static_cast<double>(app.robot.lap_count), app.robot.best_lap_time};
            for (const Csensor* s : app.robot.sensors)
                v.insert(v.end(), s->readings(), s->readings() + s->size());
            return v;
        };
        for (u32 t = now + 10; t <= now + 3000; t += 10) {
            one.app().step_simulation(t);
            other.app().step_simulation(t);
            ASSERT_TRUE(readings(one.app()) == readings(other.app())) << "the robots part at " << t << " ms";
        }
        EXPECT_GE(other.app().robot.lap_count, 1u);
    }
}

} // namespace
