// Lap timing through the arch: the guard, the gate state and the console lines.
#include "support/console_capture.h"
#include "support/null_app.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace irr;
using test_support::Null_app;

namespace {

struct Sample {
    u32 time;   // ms
    bool inside; // robot in the arch's box
};

// The samples are fed in order to one fresh app; the remaining fields are what must hold after the
// last of them. A best of 0 means no lap has been finished.
struct Sequence {
    const char* name;
    std::vector<Sample> samples;
    std::string printed;
    u32 laps;
    bool pending;
    f32 best;
};

// Inside: under the arch on the start straight. Outside: 2 m before it.
void place(Capp& app, bool inside)
{
    app.robot.set_pose(core::vector3df(inside ? 2600.0f : 4600.0f, 25, -5000), app.robot.state.rotation);
    // No frame runs between moving the robot and checking the gate, so the node's absolute
    // position must be brought up to date by hand or it would still be the old one.
    app.robot.robot_node->updateAbsolutePosition();
}

TEST(Lap_timer, Sequences)
{
    // A pass counts only when more than 1000 ms lie behind the last gate time: 1000 is refused,
    // 1001 accepted. A refused entry does not mark the robot as in the gate, so in the re-entry
    // case it is accepted at 3001 without leaving first: 3001 - 2000 gives 1.001 s. An accepted
    // one does, so standing there adds no lap.
    const Sequence cases[] = {
        {"the first second is guarded", {{500, true}, {1000, true}}, "", 0, true, 0},
        {"first pass only starts timing", {{1001, true}}, "", 0, false, 0},
        {"standing in the gate counts once",
         {{2000, true}, {3500, true}, {9000, true}, {9100, false}, {12000, true}},
         "#1 10 (10)\n", 1, false, 10},
        {"re-entry within a second is ignored, then accepted",
         {{2000, true}, {2100, false}, {2500, true}, {3000, true}, {3001, true}},
         "#1 1.001 (1.001)\n", 1, false, 1.001f},
        {"equal and shorter laps",
         {{1500, true}, {1600, false}, {14000, true}, {14100, false}, {25500, true}, {25600, false}, {38000, true},
          {38100, false}, {49500, true}},
         "#1 12.5 (12.5)\n#2 11.5 (11.5)\n#3 12.5 (11.5)\n#4 11.5 (11.5)\n", 4, false, 11.5f},
        {"minute laps", {{2000, true}, {2001, false}, {62000, true}, {62001, false}, {152500, true}},
         "#1 60 (60)\n#2 90.5 (60)\n", 2, false, 60},
    };
    for (const Sequence& c : cases) {
        SCOPED_TRACE(c.name);
        Null_app sim;
        ASSERT_TRUE(sim.started());
        Capp& app = sim.app();
        test_support::Console_capture console;
        for (const Sample& s : c.samples) {
            place(app, s.inside);
            app.check_lap_gate(s.time);
        }
        EXPECT_EQ(console.take(), c.printed);
        EXPECT_EQ(app.robot.lap_count, c.laps);
        EXPECT_EQ(app.robot.lap_times.size(), c.laps);
        EXPECT_EQ(app.robot.first_gate_pending, c.pending);
        EXPECT_FLOAT_EQ(app.robot.best_lap_time, c.best);
    }
}

TEST(Lap_timer, ResetRestartsTimingAndGuards)
{
    Null_app sim;
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    test_support::Console_capture console;
    // The pass at 2000 starts the timing and the one at 8000 ends a lap of 6 s, with the robot
    // left in the gate.
    for (const Sample& s : std::vector<Sample>{{2000, true}, {2100, false}, {8000, true}})
        place(app, s.inside), app.check_lap_gate(s.time);
    ASSERT_EQ(app.robot.lap_count, 1u);
    app.robot.reset_laps(9000);
    EXPECT_TRUE(app.robot.first_gate_pending);
    EXPECT_EQ(app.robot.last_gate_time, 9000u);
    EXPECT_EQ(app.robot.lap_count, 0u);
    EXPECT_EQ(app.robot.best_lap_time, 0);
    EXPECT_EQ(app.robot.lap_times.size(), 0u);
    EXPECT_TRUE(app.robot.in_gate); // left as it was
    // The robot must leave first, as in_gate survived the reset. 9900 is only 900 ms after it and
    // is refused; 10001 starts the timing, and 15000 ends a lap of 4.999 s, numbered from 1 again.
    for (const Sample& s : std::vector<Sample>{{9100, false}, {9900, true}, {10001, true}, {10100, false},
                                               {15000, true}})
        place(app, s.inside), app.check_lap_gate(s.time);
    EXPECT_EQ(console.take(), "#1 6 (6)\n#1 4.999 (4.999)\n");
}

TEST(Lap_timer, NotANumberIsOutside)
{
    Null_app sim;
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    place(app, true);
    app.check_lap_gate(2000);
    ASSERT_TRUE(app.robot.in_gate);
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    // x and z still lie under the arch, so only the height decides. Every ordered comparison with
    // NaN is false, so the box test must be written so that this means outside.
    app.robot.set_pose(core::vector3df(2600, nan, -5000), app.robot.state.rotation);
    app.robot.robot_node->updateAbsolutePosition();
    app.check_lap_gate(2100);
    EXPECT_FALSE(app.robot.in_gate);
}

// Times are printed with six significant digits and no trailing zeros, turning to an exponent for
// very large or small values: 0.0001 stays as it is, 0.00001 becomes 1e-05. The lap number is
// unsigned up to its largest value.
TEST(Lap_timer, LineFormat)
{
    EXPECT_EQ(lap_line(3, 12.5f, 11.5f), "#3 12.5 (11.5)\n");
    EXPECT_EQ(lap_line(1, 9.87654321f, 9.87654321f), "#1 9.87654 (9.87654)\n");
    EXPECT_EQ(lap_line(2, 60, 60), "#2 60 (60)\n");
    EXPECT_EQ(lap_line(4294967295u, 90.5f, 0.00001f), "#4294967295 90.5 (1e-05)\n");
    EXPECT_EQ(lap_line(7, 1234567, 0.0001f), "#7 1.23457e+06 (0.0001)\n");
}

} // namespace
