/*
 * Ranks robots by laps and completion times, words one robot's gap to another and picks a best
 * lap, all from the arguments alone with no shared state.
 */
#include "sim/race_rules.h"

#include <algorithm>
#include <cstdio>

std::vector<int> race_order(const std::vector<Srace_standing>& field)
{
    std::vector<int> order(field.size());
    for (size_t i = 0; i < field.size(); ++i)
        order[i] = static_cast<int>(i);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        const Srace_standing &x = field[static_cast<size_t>(a)], &y = field[static_cast<size_t>(b)];
        if (x.laps != y.laps)
            return x.laps > y.laps;
        // Laps are equal here; at zero laps neither robot compares first, so the stable sort keeps
        // index order and last_ms is not read.
        return x.laps > 0 && x.last_ms < y.last_ms;
    });
    return order;
}

std::string race_gap(const Srace_standing& robot, const Srace_standing& leader, bool is_leader)
{
    if (is_leader || leader.laps == 0)
        return ""; // no lap done: no order yet
    char text[48];
    if (robot.laps < leader.laps) {
        const unsigned behind = leader.laps - robot.laps;
        std::snprintf(text, sizeof text, "+%u lap%s", behind, behind == 1 ? "" : "s");
    } else {
        // Converting before subtracting keeps the difference signed where unsigned values would
        // wrap; 61234 against 60000 gives "+1.234 s".
        std::snprintf(text, sizeof text, "+%.3f s",
                      (static_cast<double>(robot.last_ms) - static_cast<double>(leader.last_ms)) / 1000.0);
    }
    return text;
}

float best_of(const float* laps, std::size_t size, std::size_t counted)
{
    float best = 0;
    // Both limits apply because counted may exceed size; a best of 0 means no lap taken yet.
    for (std::size_t k = 0; k < size && k < counted; ++k)
        if (best == 0 || laps[k] < best)
            best = laps[k];
    return best;
}
