// The race's rules: order, gap and best lap.
#include "sim/race_rules.h"

#include <gtest/gtest.h>

TEST(Race_rules, OrderGapsAndBestLaps)
{
    // Laps and when the last was done: robot 1 leads, robot 0 a lap down on the same last
    // time, robots 2 and 3 on the leader's lap, 3 ahead of 2; robot 4 has none.
    const std::vector<Srace_standing> field = {{2, 9000}, {3, 9500}, {3, 11250}, {3, 10000}, {0, 0}};
    EXPECT_EQ(race_order(field), (std::vector<int>{1, 3, 2, 0, 4}));
    const Srace_standing& leader = field[1];
    EXPECT_EQ(race_gap(field[1], leader, true), "");
    EXPECT_EQ(race_gap(field[3], leader, false), "+0.500 s");
    EXPECT_EQ(race_gap(field[2], leader, false), "+1.750 s");
    EXPECT_EQ(race_gap(field[0], leader, false), "+1 lap");
    EXPECT_EQ(race_gap(field[4], leader, false), "+3 laps");
    // Before anyone has a lap: no order and no gaps.
    const std::vector<Srace_standing> start = {{0, 0}, {0, 0}, {0, 0}};
    EXPECT_EQ(race_order(start), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(race_gap(start[2], start[0], false), "");
    // The best of the laps that count.
    const float laps[] = {5.6f, 5.52f, 5.4f};
    EXPECT_EQ(best_of(laps, 3, 0), 0);
    EXPECT_EQ(best_of(laps, 3, 2), 5.52f);
    EXPECT_EQ(best_of(laps, 3, 10), 5.4f);
}
