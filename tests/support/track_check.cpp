/*
 * Finds how far a point lies from the circuit's closed centre line by taking the nearest of all
 * its segments.
 */
#include "support/track_check.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace test_support {

Corridor::Corridor() : layout_(zurido_assets::make_circuit()) {}

double Corridor::distance_to_centre(double x, double z) const
{
    const auto& c = layout_.centre;
    double best = std::numeric_limits<double>::max();
    for (size_t i = 0; i < c.size(); ++i) {
        const auto& a = c[i];
        const auto& b = c[(i + 1) % c.size()];
        const double dx = b.x - a.x, dz = b.z - a.z;
        const double len2 = dx * dx + dz * dz;
        double t = len2 > 0 ? ((x - a.x) * dx + (z - a.z) * dz) / len2 : 0;
        // Keeps the nearest point on the segment: from (0, 0) to (10, 0), the point (13, 4) gives
        // t = 1.3, cut to 1, and distance 5.
        t = std::clamp(t, 0.0, 1.0);
        best = std::min(best, std::hypot(x - (a.x + t * dx), z - (a.z + t * dz)));
    }
    return best;
}

} // namespace test_support
