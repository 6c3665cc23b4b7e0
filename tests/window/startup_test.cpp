// Start-up and shutdown of the real program in a window on a private X server.
#include "support/archive.h"
#include "support/window_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <unistd.h>
#include <regex>

using test_support::Window_session;

namespace {

const char* const normal_start =
    "load pak ... [OK]\n"
    "load settings ...\n"
    "joystick:device 0\n"
    "joystick:direction 0\n"
    "joystick:throttle 1\n"
    "load settings ... [OK]\n"
    "Joystick support is enabled and 0 joystick(s) are present.\n";

TEST(Startup, WithoutArchiveFailsOnTheLoadPakLine)
{
    Window_session s;
    ZURIDO_REQUIRE_X(s);
    ASSERT_TRUE(s.start());
    EXPECT_EQ(s.wait_exit(30), 1);
    EXPECT_EQ(s.stdout_text(), "load pak ...Init failed!\n\n");
    // The engine's own complaint still reaches the user, on standard error.
    EXPECT_NE(s.stderr_text().find("Could not create archive for: sim.pk3"), std::string::npos);
}

TEST(Startup, ArchiveWithoutSettingsFailsAfterTheSettingsLine)
{
    Window_session s;
    ZURIDO_REQUIRE_X(s);
    // An empty zip (only its end record): it mounts, but holds no settings file.
    const std::string empty_zip("PK\x05\x06" + std::string(18, '\0'), 22);
    test_support::write_file(s.dir().file("sim.pk3"), empty_zip);
    ASSERT_TRUE(s.start());
    EXPECT_EQ(s.wait_exit(60), 1) << s.why();
    const std::string out = s.stdout_text();
    const std::string tail = "load settings ...\nInit failed!\n\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    EXPECT_EQ(out.rfind("load pak ... [OK]\n", 0), 0u);
}

// A settings file on which the engine's XML reader used to crash the program at start-up
// (a segmentation fault, exit 139): refused in one line, start-up fails as without one.
TEST(Startup, BrokenSettingsFileIsRefused)
{
    Window_session s;
    ZURIDO_REQUIRE_X(s);
    std::map<std::string, std::string> entries = test_support::read_archive(test_support::built_archive());
    entries["xqv.xml"] = "<![CDATA]]>";
    test_support::write_archive(s.dir().file("sim.pk3"), entries);
    ASSERT_TRUE(s.start());
    EXPECT_EQ(s.wait_exit(60), 1) << s.why();
    EXPECT_EQ(s.stdout_text(), "load pak ... [OK]\nload settings ...\nSettings file 'xqv.xml' refused: line 1: a CDATA "
                               "section ends inside its own opening\nInit failed!\n\n");
}

TEST(Startup, NormalRunShowsTheWindowAndClosesCleanly)
{
    Window_session s;
    ZURIDO_REQUIRE_X(s);
    s.add_archive();
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.wait_for_window("ZURido")) << s.why();
    const test_support::Window_geometry g = s.geometry();
    EXPECT_EQ(g.width, 1800);
    EXPECT_EQ(g.height, 1000);

    // After 60 frames the caption carries the driver name and the frame rate.
    std::string title;
    const std::regex caption(R"(ZURido\[OpenGL[^\]]*\] FPS: -?\d+)");
    for (int i = 0; i < 200 && !std::regex_match(title, caption); ++i) {
        usleep(100000);
        title = s.title();
    }
    EXPECT_TRUE(std::regex_match(title, caption)) << title;

    ASSERT_TRUE(s.close_window());
    EXPECT_EQ(s.wait_exit(30), 0) << s.stderr_text();
    EXPECT_EQ(s.stdout_text(), normal_start);
    EXPECT_EQ(s.stdout_text().find("Irrlicht"), std::string::npos);
}

// Another circuit through --archive: the free camera starts where the whole circuit is in view
// (its white walls in the picture, clear of the window's edges and of the HUD), and the
// telemetry goes where --telemetry says.
TEST(Startup, OwnTrackThroughArchiveIsWhollyInView)
{
    Window_session s;
    ZURIDO_REQUIRE_X(s);
    const std::string built = test_support::built_archive();
    const std::string chicane = built.substr(0, built.rfind('/')) + "/tracks/chicane.pk3";
    ASSERT_TRUE(s.start(ZURIDO_BINARY, {"--archive", chicane, "--telemetry", "own.csv"}));
    ASSERT_TRUE(s.wait_for_window("ZURido")) << s.why();
    int ox = 0, oy = 0;
    s.origin(ox, oy);
    const test_support::Window_geometry g = s.geometry();
    const int top = 200; // below the HUD's lap times and gauges
    int white = 0, x0 = g.width, x1 = -1, y0 = g.height, y1 = -1;
    // Until the first frames are drawn the window is black: look again until walls show.
    for (int attempt = 0; attempt < 120 && white < 5000; ++attempt) {
        const std::string shot = s.dir().file("own.png");
        ASSERT_TRUE(s.screenshot(shot));
        const test_support::Png_image img(shot);
        ASSERT_TRUE(img.ok());
        white = 0;
        x0 = g.width, x1 = -1, y0 = g.height, y1 = -1;
        for (int y = top; y < g.height; ++y)
            for (int x = 0; x < g.width; ++x) {
                const unsigned p = img.pixel(ox + x, oy + y);
                if (((p >> 16) & 255) > 240 && ((p >> 8) & 255) > 240 && (p & 255) > 240) {
                    ++white;
                    x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
                }
            }
        if (white < 5000)
            usleep(500000);
    }
    EXPECT_GT(white, 5000) << "the circuit's walls are not in view";
    EXPECT_GT(x0, 20);
    EXPECT_LT(x1, g.width - 20);
    EXPECT_GT(y0, top + 20);
    EXPECT_LT(y1, g.height - 20);
    ASSERT_TRUE(s.close_window());
    EXPECT_EQ(s.wait_exit(30), 0) << s.why();
    EXPECT_FALSE(test_support::read_file(s.dir().file("own.csv")).empty());
    EXPECT_FALSE(std::ifstream(s.dir().file("telemetry_file.csv")).good());
}

// The harness itself: a server gone before the launch is started again, not waited for.
TEST(Startup, HarnessStartsTheServerAgainWhenItIsGone)
{
    Window_session s;
    ZURIDO_REQUIRE_X(s);
    s.kill_server();
    ASSERT_TRUE(s.launch()) << s.why();
    EXPECT_TRUE(s.close_window());
    EXPECT_EQ(s.wait_exit(60), 0) << s.why();
}

TEST(Startup, SecondRunReplacesTelemetryAndSigtermEndsCleanly)
{
    Window_session s;
    ZURIDO_REQUIRE_X(s);
    s.add_archive();
    // Stale content from an earlier run must not survive.
    test_support::write_file(s.dir().file("telemetry_file.csv"), std::string(100000, 'x'));
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.wait_for_window("ZURido")) << s.why();
    usleep(500000);
    s.signal(SIGTERM);
    EXPECT_EQ(s.wait_exit(30), 0) << s.stderr_text();
    const std::string csv = test_support::read_file(s.dir().file("telemetry_file.csv"));
    EXPECT_EQ(csv.find('x'), std::string::npos);
    ASSERT_FALSE(csv.empty());
    EXPECT_EQ(csv.substr(csv.size() - 2), "\r\n"); // complete up to the last frame
}

} // namespace
