// Lap timing through the arch's bounding box.
#include "app/app.h"

#include <cmath>
#include <cstdio>
#include <string>

using namespace irr;

void Capp::check_lap_gate(u32 now)
{
    // Without an arch there is no gate, so no pass is ever accepted.
    if (!arch_node || !robot_node)
        return;
    const core::aabbox3df box = arch_node->getTransformedBoundingBox();
    const core::vector3df p = robot_node->getAbsolutePosition();
    // Comparisons with NaN are false, so a coordinate that is not a number counts as outside.
    const bool inside = box.MinEdge.X <= p.X && p.X <= box.MaxEdge.X && box.MinEdge.Y <= p.Y &&
                        p.Y <= box.MaxEdge.Y && box.MinEdge.Z <= p.Z && p.Z <= box.MaxEdge.Z;
    if (!inside) {
        in_gate = false;
        return;
    }
    if (in_gate)
        return;
    if (!(static_cast<u32>(last_gate_time + 1000u) < now))
        return;

    in_gate = true;
    const f32 lap = static_cast<f32>(static_cast<u32>(now - last_gate_time)) * 0.001f;
    last_gate_time = now;
    if (first_gate_pending) {
        first_gate_pending = false;
        return;
    }
    ++lap_count;
    if (best_lap_time == 0 || lap < best_lap_time)
        best_lap_time = lap;
    lap_times.push_back(lap);
    std::fputs(lap_line(lap_count, lap_times.getLast(), best_lap_time).c_str(), stdout);
    std::fflush(stdout);
}

std::string lap_line(u32 lap_count, f32 lap, f32 best)
{
    char text[96];
    std::snprintf(text, sizeof text, "#%u %g (%g)\n", lap_count, static_cast<double>(lap), static_cast<double>(best));
    return text;
}

void Capp::reset_laps(u32 now)
{
    first_gate_pending = true;
    last_gate_time = now;
    lap_count = 0;
    best_lap_time = 0;
    lap_times.clear();
}
