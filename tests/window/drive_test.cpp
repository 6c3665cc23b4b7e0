// The simulator as a user drives it: F3, laps on the console and the HUD, F2, the cameras, and
// the telemetry file afterwards.
#include "support/window_session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

using test_support::Png_image;
using test_support::Window_session;

namespace {

std::vector<std::string> lap_lines(const std::string& out)
{
    std::vector<std::string> laps;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] == '#')
            laps.push_back(line);
    return laps;
}

// Share of pixels that differ between two screenshots inside a rectangle of the window.
double changed(const Png_image& a, const Png_image& b, int ox, int oy, int x0, int y0, int x1, int y1)
{
    int differ = 0, total = 0;
    for (int y = y0; y < y1; y += 2)
        for (int x = x0; x < x1; x += 2, ++total)
            differ += (a.pixel(ox + x, oy + y) & 0xFFFFFF) != (b.pixel(ox + x, oy + y) & 0xFFFFFF);
    return total ? double(differ) / total : 0;
}

// Pixels darker than the sky inside a rectangle: text drawn there.
int dark_pixels(const Png_image& img, int ox, int oy, int x0, int y0, int x1, int y1)
{
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const unsigned p = img.pixel(ox + x, oy + y);
            const unsigned r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
            n += r + g + b < 200;
        }
    return n;
}

// Takes screenshots into `now` until the window differs from `before` in most of its lower
// part (the 3D view), for at most two minutes.
bool screen_changes(Window_session& s, const std::string& before, const std::string& now, int ox, int oy)
{
    const Png_image a(before);
    for (int i = 0; i < 600; ++i) {
        if (!s.screenshot(now))
            return false;
        const Png_image b(now);
        if (changed(a, b, ox, oy, 0, 300, 1800, 1000) > 0.3)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

// True once the telemetry's lap column drops back to 0; `laps` is its value just before.
bool reset_in(const std::string& csv, unsigned long& laps)
{
    std::istringstream in(csv);
    std::string line;
    unsigned long previous = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line.back() != '\r')
            break; // a line still being written
        const unsigned long now = std::stoul(line);
        if (now == 0 && previous > 0) {
            laps = previous;
            return true;
        }
        previous = now;
    }
    return false;
}

TEST(Driving, AutopilotLapsHudResetCamerasAndTelemetry)
{
    Window_session s;
    ZURIDO_REQUIRE_X(s);
    // A fixed frame step: the autopilot needs frames of about 35 ms or less, which a loaded
    // machine running a sanitized build does not give on the real clock.
    ASSERT_TRUE(s.launch({"--frame-step", "10"})) << s.why();
    int ox = 0, oy = 0;
    s.origin(ox, oy);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const std::string before = s.dir().file("before.png");
    ASSERT_TRUE(s.screenshot(before));

    ASSERT_TRUE(s.key("F3"));
    const std::regex lap(R"(#(\d+) (\d+(\.\d+)?) \((\d+(\.\d+)?)\))");
    std::vector<std::string> laps;
    for (int i = 0; i < 1800 && laps.size() < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        laps = lap_lines(s.stdout_text());
    }
    ASSERT_GE(laps.size(), 3u) << s.stdout_text();
    double best = 1e9;
    for (size_t i = 0; i < laps.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(laps[i], m, lap)) << laps[i];
        EXPECT_EQ(std::stoul(m[1]), i + 1);
        const double t = std::stod(m[2]);
        best = std::min(best, t);
        EXPECT_GT(t, 3.0) << laps[i]; // a lap of about 27 m at 4 to 6.5 m/s
        EXPECT_LT(t, 12.0) << laps[i];
        EXPECT_DOUBLE_EQ(std::stod(m[4]), best);
    }

    // The HUD: lap rows and the speed figure now show values.
    const std::string driving = s.dir().file("driving.png");
    ASSERT_TRUE(s.screenshot(driving));
    {
        const Png_image a(before), b(driving);
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_GT(changed(a, b, ox, oy, 110, 10, 210, 46), 0.01);   // newest lap time
        EXPECT_GT(changed(a, b, ox, oy, 110, 118, 210, 154), 0.01); // best time
        EXPECT_GT(dark_pixels(b, ox, oy, 1500, 20, 1700, 120), 200); // speed figure
    }

    // F11: the on-board view, floor and all; F10: back to the free camera. Each waits for the
    // view to change on screen, however long a loaded machine takes to draw it.
    ASSERT_TRUE(s.key("F11"));
    const std::string onboard = s.dir().file("onboard.png");
    ASSERT_TRUE(screen_changes(s, driving, onboard, ox, oy)) << "the on-board view never showed";
    ASSERT_TRUE(s.key("F10"));
    const std::string free_view = s.dir().file("free.png");
    ASSERT_TRUE(screen_changes(s, onboard, free_view, ox, oy)) << "the free camera never came back";

    // F2: back to the start, laps restart, the robot stands. The telemetry's lap column shows
    // when the frame took the key: laps printed up to then are the laps before the reset.
    ASSERT_TRUE(s.key("F2"));
    unsigned long laps_before_reset = 0;
    bool reset_taken = false;
    for (int i = 0; i < 1200 && !reset_taken; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        reset_taken = reset_in(test_support::read_file(s.dir().file("telemetry_file.csv")), laps_before_reset);
    }
    ASSERT_TRUE(reset_taken) << "F2 never reached the frame";
    // No lap can end within 2.5 s of the start: the first pass of the arch only starts the timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(lap_lines(s.stdout_text()).size(), laps_before_reset);

    ASSERT_TRUE(s.close_window());
    ASSERT_EQ(s.wait_exit(30), 0) << s.stderr_text();

    // Telemetry: one well-formed line per frame, time never goes back, the lap column steps
    // exactly where laps were printed and drops to 0 at the reset.
    const std::string csv = test_support::read_file(s.dir().file("telemetry_file.csv"));
    const std::regex row(R"((\d+);(\d+);(-?\d+\.\d{6};){9})");
    std::istringstream in(csv);
    std::string line;
    unsigned long previous_time = 0, previous_laps = 0, frames = 0, steps = 0;
    bool reset_seen = false;
    while (std::getline(in, line)) {
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line.back(), '\r');
        line.pop_back();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, row)) << line;
        const unsigned long laps_now = std::stoul(m[1]), t = std::stoul(m[2]);
        if (frames) {
            EXPECT_EQ(t, previous_time + 10) << "each frame moves the clock on by the fixed step";
        }
        if (laps_now == previous_laps + 1)
            ++steps;
        else if (laps_now == 0 && previous_laps > 0)
            reset_seen = true;
        else
            EXPECT_EQ(laps_now, previous_laps) << line;
        previous_time = t;
        previous_laps = laps_now;
        ++frames;
    }
    EXPECT_EQ(steps, laps_before_reset);
    EXPECT_TRUE(reset_seen);
    EXPECT_GT(frames, 100u);
}

} // namespace

namespace {

// The last line of a file (empty when it has none yet).
std::string last_line(const std::string& path)
{
    std::ifstream in(path);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty())
            last = line;
    return last;
}

} // namespace

// In the window, with a crate on the start straight and --contact stop, F3 drives the robot
// into the crate and it stops there: its trace stands still from its first contact on.
TEST(Driving, ContactStopHoldsTheRobotAtTheCrate)
{
    Window_session s;
    ZURIDO_REQUIRE_X(s);
    std::ofstream(s.dir().file("o.txt")) << "box 6500 -5000 200 300 height 200\n";
    ASSERT_TRUE(s.launch({"--obstacles", s.dir().file("o.txt"), "--contact", "stop", "--trace", s.dir().file("t.csv"),
                          "--frame-step", "10"}))
        << s.why();
    ASSERT_TRUE(s.key("F3"));
    // Until the trace has shown a contact for a second of frames (a loaded machine draws late).
    bool touched = false;
    for (int i = 0; i < 240 && !touched; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        std::ifstream in(s.dir().file("t.csv"));
        std::string line;
        int after = 0;
        while (std::getline(in, line))
            after += (after > 0 || line.find(",1,") != std::string::npos) ? 1 : 0;
        touched = after > 100;
    }
    ASSERT_TRUE(touched) << "the robot never reached the crate";
    ASSERT_TRUE(s.close_window());
    EXPECT_EQ(s.wait_exit(30), 0) << s.stderr_text();
    std::ifstream in(s.dir().file("t.csv"));
    std::string line, at;
    std::getline(in, line);
    // A lone robot's trace, with the nearest obstacle's columns.
    EXPECT_EQ(line.rfind(",clearance_mm,obstacle_contact,obstacle_clearance_mm,nearest_obstacle"), line.size() - 69)
        << line;
    int held = 0, moved = 0, at_the_crate = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, ',');)
            f.push_back(field);
        if (f.size() < 14)
            continue;
        const std::string pose = f[1] + "," + f[2];
        at_the_crate += f[13] == "1" && f.size() == 18 && f[15] == "1" && f[16] == "0.0" && f[17] == "0";
        if (at.empty() && f[13] == "1")
            at = pose;
        else if (!at.empty())
            (pose == at && f[4] == "0.0" ? held : moved) += 1;
    }
    EXPECT_FALSE(at.empty());
    EXPECT_GT(held, 100);
    EXPECT_GT(at_the_crate, 100) << "its contact is not the crate's (" << last_line(s.dir().file("t.csv")) << ")";
    EXPECT_EQ(moved, 0) << "the robot moved after its contact (" << last_line(s.dir().file("t.csv")) << ")";
}
