// Geometry of the gauges against the cases a user can check on screen.
#include "hud/gauges.h"

#include <gtest/gtest.h>

using namespace irr;

namespace {

// Compares the drawing operations of the command and acceleration gauges with lists written out in
// pixels, one by one and in order. Expected command lists join the fixed frames and the moving
// parts, mostly through with_frames; expect_ops then checks the fields that each kind of operation
// uses. A command of exactly 0.01 draws no bar, so the tests use it to silence one gauge while
// they look at the other.
const video::SColor white(255, 255, 255, 255), red(255, 255, 0, 0), green(255, 0, 255, 0), grey(255, 100, 100, 100);

std::vector<Sgauge_op> list(const Sgauge_ops& ops) { return {ops.begin(), ops.end()}; }

void expect_ops(const std::vector<Sgauge_op>& got, const std::vector<Sgauge_op>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].kind, want[i].kind);
        EXPECT_EQ(got[i].colour.color, want[i].colour.color);
        // Boxes are described by rect; lines and polygons use from, as a start point or as the
        // centre. Fields that a kind does not use are not compared.
        if (got[i].kind == Sgauge_op::outline || got[i].kind == Sgauge_op::filled) {
            EXPECT_EQ(got[i].rect, want[i].rect);
        } else {
            EXPECT_EQ(got[i].from, want[i].from);
            if (got[i].kind == Sgauge_op::line) {
                EXPECT_EQ(got[i].to, want[i].to);
            } else {
                EXPECT_EQ(got[i].radius, want[i].radius);
                EXPECT_EQ(got[i].vertices, want[i].vertices);
            }
        }
    }
}

const Sgauge_op throttle_frame[] = {gauge_outline(white, 1520, 10, 1570, 110),
                                    gauge_line(white, 1520, 60, 1570, 60)};
const Sgauge_op steering_frame[] = {gauge_outline(white, 1600, 130, 1780, 150),
                                    gauge_line(white, 1690, 130, 1690, 150)};

// Operations are matched by index, so the throttle part has to come before the steering frame.
std::vector<Sgauge_op> with_frames(std::vector<Sgauge_op> throttle_part, std::vector<Sgauge_op> steering_part)
{
    std::vector<Sgauge_op> all(std::begin(throttle_frame), std::end(throttle_frame));
    all.insert(all.end(), throttle_part.begin(), throttle_part.end());
    all.insert(all.end(), std::begin(steering_frame), std::end(steering_frame));
    all.insert(all.end(), steering_part.begin(), steering_part.end());
    return all;
}

TEST(Gauges, AtRestOnlyTheRedZeroLineAndCentreTick)
{
    // A throttle of 0 is drawn like the negative side, with a fill of no height and a red line,
    // unlike 0.01.
    expect_ops(list(command_gauge_ops(0, 0)),
               with_frames({gauge_fill(video::SColor(255, 200, 200, 200), 1521, 60, 1569, 60),
                            gauge_line(red, 1521, 60, 1569, 60)},
                           {gauge_fill(grey, 1690, 131, 1690, 149), gauge_line(red, 1690, 130, 1690, 150)}));
}

TEST(Gauges, ThrottleBar)
{
    // The fill fades with the command: the main colour stays at 200 and the others are 200 times 1
    // minus the size of t, so 0.5 gives (100, 200, 100). Full bars end at 11 and 109, one pixel
    // inside the outline.
    struct Case {
        f32 t;
        std::vector<Sgauge_op> bar;
    } cases[] = {
        {1, {gauge_fill(video::SColor(255, 0, 200, 0), 1521, 11, 1569, 60), gauge_line(green, 1521, 11, 1569, 11)}},
        {-1, {gauge_fill(video::SColor(255, 200, 0, 0), 1521, 60, 1569, 109), gauge_line(red, 1521, 109, 1569, 109)}},
        {0.5f, {gauge_fill(video::SColor(255, 100, 200, 100), 1521, 35, 1569, 60),
                gauge_line(green, 1521, 35, 1569, 35)}},
        {0.01f, {}}, // exactly 0.01: neither side draws
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        // Steering 0.5 adds four operations at the end: outline, centre tick, fill and line.
        std::vector<Sgauge_op> ops = list(command_gauge_ops(0.5f, c.t));
        ops.resize(ops.size() - 4); // drop the steering bar
        std::vector<Sgauge_op> want(std::begin(throttle_frame), std::end(throttle_frame));
        want.insert(want.end(), c.bar.begin(), c.bar.end());
        expect_ops(ops, want);
    }
}

TEST(Gauges, SteeringBar)
{
    const std::vector<Sgauge_op> right = list(command_gauge_ops(1, 0.01f));
    expect_ops(right, with_frames({}, {gauge_fill(grey, 1690, 131, 1779, 149), gauge_line(red, 1779, 130, 1779, 150)}));
    const std::vector<Sgauge_op> left = list(command_gauge_ops(-1, 0.01f));
    expect_ops(left, with_frames({}, {gauge_fill(grey, 1601, 131, 1690, 149), gauge_line(red, 1601, 130, 1601, 150)}));
    expect_ops(list(command_gauge_ops(0.01f, 0.01f)), with_frames({}, {}));
}

TEST(Gauges, AccelerationDiagram)
{
    // One pixel is 200 mm/s², so the rings mark 5000, 10000 and 15000. Forward is up: +5000 gives
    // y = 100 - 25 = 75, and -1500 gives 107.5, cut to 107.
    const std::vector<Sgauge_op> frame = {gauge_line(white, 1320, 100, 1480, 100), gauge_line(white, 1400, 20, 1400, 180),
                                          gauge_polygon(white, 1400, 100, 75, 100), gauge_polygon(white, 1400, 100, 50, 100),
                                          gauge_polygon(white, 1400, 100, 25, 100)};
    std::vector<Sgauge_op> rest = frame;
    rest.push_back(gauge_polygon(red, 1400, 107, 5, 10)); // -1500 mm/s² at standstill
    expect_ops(list(acceleration_gauge_ops(-1500, 0)), rest);
    std::vector<Sgauge_op> turning = frame;
    turning.push_back(gauge_polygon(red, 1425, 75, 5, 10)); // +5000 forward, +5000 to the right
    expect_ops(list(acceleration_gauge_ops(5000, 5000)), turning);
}

} // namespace
