/*
 * Builds the centre line of a rounded rectangle, counterclockwise with y up and the same
 * half-width on both sides, and formats such points as CSV text.
 */
#include "support/circuits.h"

#include <cmath>
#include <cstdio>

namespace test_support {

using zurido_assets::Centre_point;

namespace {
constexpr double pi = 3.14159265358979323846;
}

std::vector<Centre_point> rounded_rectangle(double cx, double cy, double along, double across, double r, double half,
                                            double step)
{
    std::vector<Centre_point> out;
    // Arc centres relative to the middle: along 10, across 6 and r 1 give 4 and 2, so the first
    // point is (cx + 4, cy - 3).
    const double sx = along / 2 - r, sy = across / 2 - r;
    const double corners[4][2] = {{sx, -sy}, {sx, sy}, {-sx, sy}, {-sx, -sy}};
    for (int c = 0; c < 4; ++c) {
        const double a0 = (c - 1) * pi / 2;
        // An angle of step / r spans an arc length of step, which must be positive for the loop to
        // end.
        for (double a = 0; a < pi / 2; a += step / r)
            out.push_back({cx + corners[c][0] + r * std::cos(a0 + a), cy + corners[c][1] + r * std::sin(a0 + a), half, half});
        const double* next = corners[(c + 1) % 4];
        const double ex = corners[c][0] + r * std::cos(a0 + pi / 2), ey = corners[c][1] + r * std::sin(a0 + pi / 2);
        const double tx = next[0] + r * std::cos(a0 + pi / 2) - ex, ty = next[1] + r * std::sin(a0 + pi / 2) - ey;
        const double len = std::hypot(tx, ty);
        // The next arc emits the side's end point itself. A side of zero length adds nothing, so
        // len never divides as zero.
        for (double d = step; d < len; d += step)
            out.push_back({cx + ex + tx * d / len, cy + ey + ty * d / len, half, half});
    }
    return out;
}

std::string csv(const std::vector<Centre_point>& points)
{
    std::string out = "# x_m,y_m,w_tr_right_m,w_tr_left_m\n";
    char line[128];
    for (const Centre_point& p : points) {
        std::snprintf(line, sizeof line, "%.4f,%.4f,%.4f,%.4f\n", p.x, p.y, p.right, p.left);
        out += line;
    }
    return out;
}

} // namespace test_support
