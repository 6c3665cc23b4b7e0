// The rules of a race in one place: the order of the field, the gap to the leader and the best
// lap. The race, its summary and console lines, the window's panel and the replay all use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// Where a robot stands in a race: laps that count, and when the last of them was completed.
struct Srace_standing {
    unsigned laps = 0;
    std::uint32_t last_ms = 0; ///< engine time; unused while `laps` is 0
};

/// Robot indices by position: more laps first, then the earlier last lap; before anyone has a
/// lap, no order (robot indices as they are).
std::vector<int> race_order(const std::vector<Srace_standing>& field);
/// "+1.234 s" (the same lap count, the time after the leader), "+1 lap", "+2 laps", or "" for
/// the leader and while the leader has no lap.
std::string race_gap(const Srace_standing& robot, const Srace_standing& leader, bool is_leader);
/// The best of the first `counted` of `laps` (seconds; 0 before the first).
float best_of(const float* laps, std::size_t size, std::size_t counted);
