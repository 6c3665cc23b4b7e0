// A replay in the window: a real run played again, paused, stepped forward and back; the view
// from on board moves with the recorded steps and comes back to the same picture.
#include "support/runs.h"
#include "support/window_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <unistd.h>

using test_support::Png_image;
using test_support::Window_session;

namespace {

// Pixels that differ in the lower part of the window, where the track is and no HUD text is.
int difference(const Png_image& a, const Png_image& b, int ox, int oy)
{
    int n = 0;
    for (int y = oy + 500; y < oy + 950; y += 2)
        for (int x = ox; x < ox + 1700; x += 2)
            n += (a.pixel(x, y) & 0xFFFFFF) != (b.pixel(x, y) & 0xFFFFFF);
    return n;
}

} // namespace

TEST(WindowReplay, PausedStepsMoveTheRobotAndStepsBackReturnIt)
{
    Window_session s;
    ZURIDO_REQUIRE_X(s);
    Srun_options o = test_support::run_options_in(s.dir(), "run");
    o.laps = 1;
    ASSERT_EQ(test_support::run_in_process(o), 0);
    ASSERT_TRUE(s.launch({"--replay", o.trace})) << s.why();
    int ox = 0, oy = 0;
    s.origin(ox, oy);
    int shot = 0;
    // Screenshots until `done` holds for one, or a minute has passed.
    auto wait_for = [&](const std::function<bool(const Png_image&)>& done, std::string& path) {
        for (int i = 0; i < 120; ++i) {
            path = s.dir().file("shot" + std::to_string(shot++) + ".png");
            if (s.screenshot(path)) {
                const Png_image img(path);
                if (img.ok() && done(img))
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return false;
    };
    // On board, back at the start and paused on its first recorded step after it (Right pauses).
    ASSERT_TRUE(s.key("F11"));
    ASSERT_TRUE(s.key("Home"));
    ASSERT_TRUE(s.key("Right"));
    std::string first, path;
    // Paused: two pictures in a row are the same.
    std::string previous;
    ASSERT_TRUE(wait_for(
        [&](const Png_image& img) {
            // Drawn (not the black of a window still loading) and still.
            int drawn = 0;
            for (int y = oy + 500; y < oy + 950; y += 10)
                for (int x = ox; x < ox + 1700; x += 10)
                    drawn += (img.pixel(x, y) & 0xFFFFFF) != 0;
            const bool same = drawn > 1000 && !previous.empty() && difference(Png_image(previous), img, ox, oy) == 0;
            previous = first;
            return same;
        },
        first))
        << s.why();
    const Png_image at_start(first);

    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(s.key("Right"));
    EXPECT_TRUE(wait_for([&](const Png_image& img) { return difference(at_start, img, ox, oy) > 2000; }, path))
        << "sixty steps on, the view from on board did not move; " << s.why();
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(s.key("Left"));
    EXPECT_TRUE(wait_for([&](const Png_image& img) { return difference(at_start, img, ox, oy) == 0; }, path))
        << "sixty steps back, the view is not the one it started from (" << path << "); " << s.why();

    // F5: the recorded distances, as red beams and texts.
    ASSERT_TRUE(s.key("F5"));
    EXPECT_TRUE(wait_for(
        [&](const Png_image& img) {
            int red = 0;
            for (int y = oy + 190; y < oy + 330; ++y)
                for (int x = ox; x < ox + 200; ++x)
                    red += (img.pixel(x, y) & 0xFFFFFF) == 0xFF0000;
            return red > 50;
        },
        path))
        << "F5 shows no recorded distances (" << path << "); " << s.why();

    ASSERT_TRUE(s.close_window());
    EXPECT_EQ(s.wait_exit(60), 0) << s.why();
    // A replay writes no telemetry.
    EXPECT_NE(access(s.dir().file("telemetry_file.csv").c_str(), F_OK), 0);
}
