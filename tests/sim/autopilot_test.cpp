// The basic autopilot's steering and throttle laws.
#include "sim/autopilot.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace irr;

namespace {

struct Case {
    f32 left, right, speed;
    f32 steering, throttle;
};

TEST(Basic_autopilot, Laws)
{
    const Case cases[] = {
        {1000, 1000, 6000, 0, 1},             // centred, slow: full throttle (2.5 limited)
        {1000, 1200, 6500, 0.4f, -1},         // T = 5450, braking from 6500
        {1000, 1200, 5450, 0.4f, 0},
        {0, 5800, 3650, -0.4f, 1},             // steers toward the side that sees nothing
        {0, 0, 3650, -1, 0},                  // both open: full left, T = 3650
        {-20, 800, 6000, -0.0f, 1},           // a negative reading: straight on at 6500
        {1000, 1025, 6500, 0.05f, 0},         // |s| = 0.05: T = 6500
        {1000, 1030, 6470, 0.06f, 0},         // |s| = 0.06: T = 6470
        {1000, 1000, 7000, 0, -1},
        {1000, 1000, 6400, 0, 0.5f},
        {5000, 1000, 0, -1, 1},               // limited at -1
        {1000, 0, 3650, 1, 0},                // nothing on the right: 6000 - 1000 = 5000
    };
    Cbasic_autopilot pilot;
    for (const Case& c : cases) {
        Sautopilot_input in = {};
        in.left = c.left;
        in.right = c.right;
        in.speed = c.speed;
        f32 cmd[2] = {7, 7};
        pilot.control(in, cmd);
        EXPECT_NEAR(cmd[0], c.steering, 1e-5) << c.left << " " << c.right << " " << c.speed;
        EXPECT_NEAR(cmd[1], c.throttle, 2e-3) << c.left << " " << c.right << " " << c.speed;
    }
}

TEST(Basic_autopilot, NegativeReadingGivesNegativeZeroSteering)
{
    Cbasic_autopilot pilot;
    Sautopilot_input in = {};
    in.left = -20;
    in.right = 800;
    f32 cmd[2];
    pilot.control(in, cmd);
    EXPECT_EQ(cmd[0], 0.0f);
    EXPECT_TRUE(std::signbit(cmd[0]));
}

TEST(Basic_autopilot, EveryFiniteInputGivesACommandWithinRange)
{
    Cbasic_autopilot pilot;
    const f32 values[] = {-1e9f, -6000, -1, 0, 1, 300, 6000, 1e9f};
    for (f32 l : values)
        for (f32 r : values)
            for (f32 v : {0.0f, 6500.0f, 1e9f}) {
                Sautopilot_input in = {};
                in.left = l;
                in.right = r;
                in.speed = v;
                f32 cmd[2];
                pilot.control(in, cmd);
                EXPECT_LE(std::fabs(cmd[0]), 1);
                EXPECT_LE(std::fabs(cmd[1]), 1);
            }
}

} // namespace
