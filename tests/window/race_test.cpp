// A race in the window: every robot in its colour, the standings panel, robot 0 still the
// design's robot.
#include "base/trace_reader.h"
#include "sim/sensor.h"
#include "support/window_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using test_support::Png_image;
using test_support::Window_session;

namespace {

int count_colour(const Png_image& img, int x0, int y0, int x1, int y1, unsigned rgb)
{
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            n += (img.pixel(x, y) & 0xFFFFFF) == rgb;
    return n;
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(WindowRace, FourRobotsInTheirColoursAndTheStandings)
{
    Window_session s;
    ZURIDO_REQUIRE_X(s);
    ASSERT_TRUE(s.launch({"--robots", "4", "--frame-step", "10", "--trace", "t.csv"})) << s.why();
    int ox = 0, oy = 0;
    s.origin(ox, oy);
    // The colours of robots 1 to 3 (robot 0 is the design's black).
    const unsigned red = 0xDC1E1E, blue = 0x1E5AE6, green = 0x1EAA3C;
    // Before the start, on board robot 2 (F11, then F11 twice more: robots 0, 1, 2), which
    // stands in the second row: robot 1 (red) stands ahead of it, to one side.
    auto red_ahead = [&](const std::string& path) {
        for (int i = 0; i < 120; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (!s.screenshot(path))
                continue;
            const Png_image img(path);
            if (img.ok() && count_colour(img, ox, oy + 150, ox + 1800, oy + 1000, red) > 100)
                return true;
        }
        return false;
    };
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(s.key("F11"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_TRUE(red_ahead(s.dir().file("robot2.png"))) << "robot 1 is not in view from robot 2; " << s.why();

    ASSERT_TRUE(s.key("F3")); // every autopilot drives
    for (int i = 0; i < 1200 && count_of(s.stdout_text(), "#1 ") < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string panel = s.dir().file("panel.png");
    ASSERT_TRUE(s.screenshot(panel));
    ASSERT_TRUE(s.close_window());
    EXPECT_EQ(s.wait_exit(60), 0) << s.why();

    // Robot 0's lap lines are the design's; the others say whose they are.
    const std::string out = s.stdout_text();
    EXPECT_NE(out.find("\n#1 "), std::string::npos) << out;
    EXPECT_NE(out.find("Robot "), std::string::npos) << out;
    // The standings panel: a swatch of each robot's colour in its column, one row each.
    const Png_image img(panel);
    ASSERT_TRUE(img.ok());
    const int x0 = ox + 1310, x1 = ox + 1335, y0 = oy + 200, y1 = oy + 200 + 26 * 5 + 8;
    for (unsigned colour : {red, blue, green, 0x000000u})
        EXPECT_GE(count_colour(img, x0, y0, x1, y1, colour), 100) << std::hex << colour;
    // Every robot kept its telemetry, one line a frame like robot 0's.
    const std::string t0 = test_support::read_file(s.dir().file("telemetry_file.csv"));
    for (int i = 1; i < 4; ++i) {
        const std::string t = test_support::read_file(s.dir().file("telemetry_file_robot" + std::to_string(i) + ".csv"));
        EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), std::count(t0.begin(), t0.end(), '\n')) << i;
    }
    // The trace holds every robot, as the runner's does: a race to replay.
    Strace trace;
    std::string error;
    ASSERT_TRUE(read_trace(s.dir().file("t.csv"), trace_column_forms(), trace, error)) << error;
    EXPECT_TRUE(trace.race);
    ASSERT_EQ(trace.robots.size(), 4u);
    for (const Strace_robot& r : trace.robots)
        EXPECT_EQ(static_cast<long>(r.steps.size()), std::count(t0.begin(), t0.end(), '\n')) << r.robot;
}
