// Gauges and the lidar overlay on screen, checked pixel by pixel at their fixed places.
#include "base/trace_reader.h"
#include "support/window_session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

using test_support::Png_image;
using test_support::Window_session;

namespace {

bool is_white(unsigned p) { return (p & 0xFFFFFF) == 0xFFFFFF; }
bool is_red(unsigned p)
{
    const unsigned r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    return r > 230 && g < 40 && b < 40;
}

class Screen {
public:
    Screen(const std::string& path, int ox, int oy) : img_(path), ox_(ox), oy_(oy) {}
    bool ok() const { return img_.ok(); }
    // Some pixel within `r` of window point (x, y) passes the test (lines may land a pixel off).
    bool near(int x, int y, const std::function<bool(unsigned)>& test, int r = 2) const
    {
        for (int dy = -r; dy <= r; ++dy)
            for (int dx = -r; dx <= r; ++dx)
                if (test(img_.pixel(ox_ + x + dx, oy_ + y + dy)))
                    return true;
        return false;
    }
    int count(int x0, int y0, int x1, int y1, const std::function<bool(unsigned)>& test) const
    {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                n += test(img_.pixel(ox_ + x, oy_ + y));
        return n;
    }

private:
    Png_image img_;
    int ox_, oy_;
};

void wait_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Takes screenshots until `ready` holds for one (a loaded machine draws late), for at most a
// minute; the last one stays at `path`.
bool screenshot_when(Window_session& s, const std::string& path, int ox, int oy,
                     const std::function<bool(const Screen&)>& ready)
{
    for (int i = 0; i < 120; ++i) {
        if (s.screenshot(path)) {
            const Screen sc(path, ox, oy);
            if (sc.ok() && ready(sc))
                return true;
        }
        wait_ms(500);
    }
    return false;
}

TEST(Overlay, GaugesAndLidarViewAtRestAndDriving)
{
    Window_session s;
    ZURIDO_REQUIRE_X(s);
    ASSERT_TRUE(s.launch({"--frame-step", "10"})) << s.why(); // drives the same on a slow machine
    int ox = 0, oy = 0;
    s.origin(ox, oy);
    ASSERT_TRUE(s.key("F11")); // on board: the beams run across the floor ahead
    wait_ms(1000);

    // Each picture once the frame it shows has been drawn: the gauges, then the overlay's text,
    // then a throttle bar that fills.
    const std::string rest_off = s.dir().file("rest_off.png");
    EXPECT_TRUE(screenshot_when(s, rest_off, ox, oy, [](const Screen& sc) { return sc.near(1545, 10, is_white); }));
    ASSERT_TRUE(s.key("F5"));
    const std::string rest_on = s.dir().file("rest_on.png");
    EXPECT_TRUE(screenshot_when(s, rest_on, ox, oy,
                                [](const Screen& sc) { return sc.count(10, 290, 200, 310, is_red) > 20; }));
    ASSERT_TRUE(s.key("F3"));
    wait_ms(1500);
    const std::string driving_on = s.dir().file("driving_on.png");
    EXPECT_TRUE(screenshot_when(s, driving_on, ox, oy, [](const Screen& sc) {
        return sc.count(1522, 12, 1569, 109, [](unsigned p) {
                   const unsigned r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF;
                   return g == 200 || r == 200;
               }) > 50;
    }));
    ASSERT_TRUE(s.close_window());
    EXPECT_EQ(s.wait_exit(30), 0) << s.stderr_text();

    const Screen off(rest_off, ox, oy), on(rest_on, ox, oy), driving(driving_on, ox, oy);
    ASSERT_TRUE(off.ok() && on.ok() && driving.ok());

    for (const Screen* sc : {&off, &on}) {
        // Throttle bar outline and, at rest, only the red zero line.
        EXPECT_TRUE(sc->near(1545, 10, is_white));
        EXPECT_TRUE(sc->near(1520, 85, is_white));
        EXPECT_TRUE(sc->near(1570, 35, is_white));
        EXPECT_TRUE(sc->near(1545, 60, is_red, 1));
        EXPECT_EQ(sc->count(1523, 20, 1568, 56, is_red), 0);
        EXPECT_EQ(sc->count(1523, 64, 1568, 105, is_red), 0);
        // Steering bar outline and the red centre tick.
        EXPECT_TRUE(sc->near(1640, 130, is_white));
        EXPECT_TRUE(sc->near(1740, 150, is_white));
        EXPECT_TRUE(sc->near(1690, 140, is_red, 1));
        // Acceleration diagram: axes, the outer ring, the dot at (1400, 107).
        EXPECT_TRUE(sc->near(1330, 100, is_white));
        EXPECT_TRUE(sc->near(1400, 30, is_white));
        EXPECT_TRUE(sc->near(1475, 100, is_white));
        EXPECT_GT(sc->count(1393, 100, 1408, 114, is_red), 4);
        EXPECT_EQ(sc->count(1393, 85, 1408, 99, is_red), 0);
    }

    // The four text lines at y 200, 230, 260 and 290 appear only with the overlay on.
    for (int y : {200, 230, 260, 290}) {
        EXPECT_GT(on.count(10, y, 200, y + 20, is_red), 20) << y;
        EXPECT_EQ(off.count(10, y, 200, y + 20, is_red), 0) << y;
        EXPECT_GT(driving.count(10, y, 200, y + 20, is_red), 20) << y;
    }
    // Red beams across the view ahead.
    EXPECT_GT(on.count(0, 500, 1800, 1000, is_red), 300);
    EXPECT_LT(off.count(0, 500, 1800, 1000, is_red), 20);
    EXPECT_GT(driving.count(0, 500, 1800, 1000, is_red), 300);

    // Driving: the throttle bar fills green or red.
    const auto green_or_red_fill = [](unsigned p) {
        const unsigned r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF;
        return g == 200 || r == 200;
    };
    EXPECT_GT(driving.count(1522, 12, 1569, 109, green_or_red_fill), 50);
}

} // namespace

namespace {

bool is_opponent(unsigned p)
{
    const unsigned r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    return r < 70 && g > 70 && g < 120 && b > 190;
}

// An opponent in the window: its blue box drives ahead of the robot on the start straight,
// in the on-board view; the lone robot's trace has a lone robot's lines.
TEST(Overlay, AnOpponentAhead)
{
    Window_session s;
    ZURIDO_REQUIRE_X(s);
    std::ofstream(s.dir().file("o.txt")) << "opponent 1500 300\n";
    ASSERT_TRUE(s.launch({"--obstacles", s.dir().file("o.txt"), "--frame-step", "10", "--trace", s.dir().file("t.csv")}))
        << s.why();
    int ox = 0, oy = 0;
    s.origin(ox, oy);
    ASSERT_TRUE(s.key("F11"));
    const std::string shot = s.dir().file("ahead.png");
    EXPECT_TRUE(screenshot_when(s, shot, ox, oy, [](const Screen& sc) { return sc.count(0, 300, 1800, 900, is_opponent) > 400; }))
        << "no opponent ahead";
    ASSERT_TRUE(s.close_window());
    EXPECT_EQ(s.wait_exit(30), 0) << s.stderr_text();
    std::string error;
    Strace trace;
    EXPECT_TRUE(read_trace(s.dir().file("t.csv"), {}, trace, error)) << error;
    EXPECT_FALSE(trace.race);
}

bool is_race_line(unsigned p)
{
    const unsigned r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    return r > 180 && r < 235 && g < 40 && b > 80 && b < 140;
}

// On a circuit with a race line, the overlay draws it on the floor ahead, and only the overlay.
TEST(Overlay, TheRaceLineOnTheFloor)
{
    Window_session s;
    ZURIDO_REQUIRE_X(s);
    const std::string archive = test_support::built_archive();
    const std::string kestrel = archive.substr(0, archive.rfind('/')) + "/tracks/kestrel.pk3";
    ASSERT_TRUE(s.launch({"--archive", kestrel, "--frame-step", "10"})) << s.why();
    int ox = 0, oy = 0;
    s.origin(ox, oy);
    ASSERT_TRUE(s.key("F11"));
    wait_ms(1000);
    const std::string off = s.dir().file("off.png"), on = s.dir().file("on.png");
    // The HUD drawn: the frame is there, without the overlay.
    EXPECT_TRUE(screenshot_when(s, off, ox, oy, [](const Screen& sc) { return sc.near(1545, 10, is_white); }));
    ASSERT_TRUE(s.key("F5"));
    EXPECT_TRUE(screenshot_when(s, on, ox, oy,
                                [](const Screen& sc) { return sc.count(0, 500, 1800, 1000, is_race_line) > 100; }))
        << "no race line drawn with the overlay on";
    ASSERT_TRUE(s.close_window());
    EXPECT_EQ(s.wait_exit(30), 0) << s.stderr_text();
    EXPECT_EQ(Screen(off, ox, oy).count(0, 500, 1800, 1000, is_race_line), 0);
}

} // namespace
