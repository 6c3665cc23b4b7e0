// The autopilot laps the shipped circuit in the real application, at fixed frame times.
#include "sim/robot_animator.h"
#include "support/null_app.h"
#include "support/track_check.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace irr;
using test_support::Null_app;

namespace {

struct Drive_result {
    u32 laps = 0;
    double worst_centre_offset = 0; // mm
    bool crossed_wall = false;
    std::vector<f32> lap_times;
};

// Steps the application one fixed frame at a time until the wanted laps are done or the simulated
// clock reaches the limit, so a robot that stops lapping still ends the run. If the application
// did not start, the result keeps its zero laps and the caller's lap check fails too.
Drive_result drive(u32 step_ms, u32 laps_wanted, u32 time_limit_ms)
{
    Drive_result r;
    Null_app sim;
    EXPECT_TRUE(sim.started());
    if (!sim.started())
        return r;
    const test_support::Corridor corridor;
    sim.set_time(500);
    sim.frame(step_ms);
    sim.press(KEY_F3);
    Capp& app = sim.app();
    while (sim.now() < time_limit_ms && app.robot.lap_count < laps_wanted) {
        sim.frame(step_ms);
        // Sampled once after each frame, so a longer step checks the walls at fewer points of the
        // lap.
        const core::vector3df p = app.robot.robot_node->getAbsolutePosition();
        const double off = corridor.distance_to_centre(p.X, p.Z);
        r.worst_centre_offset = std::max(r.worst_centre_offset, off);
        if (!corridor.inside(p.X, p.Z))
            r.crossed_wall = true;
    }
    r.laps = app.robot.lap_count;
    for (u32 i = 0; i < app.robot.lap_times.size(); ++i)
        r.lap_times.push_back(app.robot.lap_times[i]);
    return r;
}

class Autopilot_laps : public ::testing::TestWithParam<u32> {};

TEST_P(Autopilot_laps, FiveLapsWithoutTouchingAWall)
{
    const u32 step = GetParam();
    const Drive_result r = drive(step, 5, 120000);
    std::printf("step %u ms: %u laps, worst offset from centre %.0f mm, laps:", step, r.laps, r.worst_centre_offset);
    for (f32 t : r.lap_times)
        std::printf(" %.3f", static_cast<double>(t));
    std::printf("\n");
    EXPECT_EQ(r.laps, 5u);
    EXPECT_FALSE(r.crossed_wall);
}

// The same five laps at three frame times, each run in an application of its own, so no state
// carries over between them.
INSTANTIATE_TEST_SUITE_P(FrameTimes, Autopilot_laps, ::testing::Values(1u, 10u, 33u));

} // namespace
