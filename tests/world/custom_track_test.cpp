// Tracks of one's own: descriptions and their refusals, archives with a placement file, CAD
// walls, and how the built-in autopilot fares on the circuits that ship.
#include "app/runner.h"
#include "sim/robot_animator.h"
#include "stl_writer.h"
#include "support/archive.h"
#include "support/null_app.h"
#include "track_model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <sstream>
#include "sim/lidar_animator.h"
#include <sys/wait.h>

using namespace irr;
using test_support::Null_app;
using test_support::Scratch_dir;

namespace {

const char* const square = R"(corridor 1000
wall 150 60
start 0 0 0
straight 3000
arc 1000 90 left
straight 3000
arc 1000 90 left
straight 3000
arc 1000 90 left
straight 3000
arc 1000 90 left
arch 1500
)";

// The square above with one line replaced (1-based); an empty text removes the line.
std::string with_line(int no, const std::string& text)
{
    std::string out, line;
    std::istringstream in(square);
    for (int i = 1; std::getline(in, line); ++i)
        if (i != no)
            out += line + "\n";
        else if (!text.empty())
            out += text + "\n";
    return out;
}

bool lay_out(const std::string& text, std::string& error, zurido_assets::Track_layout* layout = nullptr)
{
    zurido_assets::Track_description d;
    zurido_assets::Track_layout l;
    const bool ok = zurido_assets::parse_track_description(text, "t.track", d, error) &&
                    zurido_assets::make_layout(d, "t.track", 0, l, error);
    if (layout)
        *layout = l;
    return ok;
}

TEST(TrackDescription, EachMistakeIsNamedWithItsLine)
{
    std::string error;
    zurido_assets::Track_layout l;
    ASSERT_TRUE(lay_out(square, error, &l)) << error;
    EXPECT_NEAR(l.length, 4 * 3000 + 2 * 3.14159265 * 1000, 1);
    EXPECT_NEAR(l.arch.x, 1500, 1e-6);

    const struct {
        std::string text, message;
    } cases[] = {
        {with_line(4, "straigth 3000"), "t.track, line 4: unknown word 'straigth'"},
        {with_line(4, "straight"), "t.track, line 4: 'straight' needs a length in mm"},
        {with_line(4, "straight 3k"), "t.track, line 4: '3k' is not a number (a length in mm of 'straight')"},
        {with_line(4, "straight -3000"), "t.track, line 4: a straight's length must be positive, not -3000"},
        {with_line(4, "straight 3000 mm"), "t.track, line 4: unexpected 'mm' after 'straight'"},
        {with_line(5, "arc 400 90 left"), "t.track, line 5: radius 400 is less than half the corridor (500)"},
        {with_line(5, "arc 1000 90"), "t.track, line 5: 'arc' needs left or right after its angle"},
        {with_line(1, "corridor wide"), "t.track, line 1: 'wide' is not a number (a width in mm of 'corridor')"},
        {with_line(4, "straight 2900"), "t.track, line 11: the centre line does not close: it ends 100 mm from its start"},
        {with_line(11, "arc 1000 80 left"),
         "t.track, line 11: the centre line does not close: it ends 174 mm from its start"},
        {with_line(3, "start 29000 0 0"), "t.track, line 4: the track leaves the ground (30 m from the origin)"},
        {with_line(12, "arch 1500 width 900"),
         "t.track, line 12: the arch does not span the corridor: its width 900 is less than the corridor and walls (1120)"},
        {with_line(12, "arch 20000"), "t.track, line 12: the arch stands beyond the end of the centre line (18283 mm)"},
        {with_line(12, "arch 1500 colour red"), "t.track, line 12: unknown word 'colour' (the arch takes width and height)"},
        {"corridor 1000\n", "t.track, line 1: no centre line: give it as straights and arcs"},
        // The file's words reach the console escaped.
        {with_line(4, "\x1b[2Jstraight 3000"), "t.track, line 4: unknown word '\\x1B[2Jstraight'"},
    };
    for (const auto& c : cases) {
        std::string message;
        EXPECT_FALSE(lay_out(c.text, message)) << c.text;
        EXPECT_EQ(message, c.message);
    }

    // Heading: a closed loop of points that ends facing another way.
    EXPECT_FALSE(lay_out("start 0 0 0\narc 1000 180 left\narc 1000 180 left\narc 1000 90 right\narc 1000 90 left\n"
                         "arc 1000 90 left\narc 1000 90 right\n",
                         error));
    // Walls that cross: a figure of eight folds the corridor over itself.
    EXPECT_FALSE(lay_out("corridor 1000\nstart 0 0 0\narc 1000 360 left\narc 1000 360 right\narch 100\n", error));
    EXPECT_NE(error.find("the walls cross each other"), std::string::npos) << error;
}

// The shipped archive carries no placement file: every place is the design's, as before.
TEST(Placement, ShippedArchiveKeepsTheDesignsPlaces)
{
    EXPECT_EQ(test_support::read_archive(test_support::built_archive()).count("placement.xml"), 0u);
    Null_app sim;
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    EXPECT_EQ(app.robot_node->getPosition(), core::vector3df(8600, 25, -5000));
    EXPECT_EQ(app.robot_node->getRotation(), core::vector3df(0, 0, 180));
    EXPECT_EQ(app.arch_node->getPosition(), core::vector3df(2600, 20, -4410));
    EXPECT_EQ(app.arch_node->getRotation(), core::vector3df(0, 90, 0));
    EXPECT_EQ(app.green_line_node->getPosition(), core::vector3df(8500, 2, -4510));
    EXPECT_EQ(app.red_line_node->getPosition(), core::vector3df(2600, 2, -4510));
}

// An archive's placement file moves the start, and the reset key goes back there; a bad value
// is reported and leaves the usual place.
TEST(Placement, StartPoseFromTheArchiveAndResetGoesBackThere)
{
    Scratch_dir dir;
    std::map<std::string, std::string> entries = test_support::read_archive(test_support::built_archive());
    entries["placement.xml"] = R"(<?xml version="1.0"?>
<placement>
  <robot x="5000" y="25" z="-5100" rotation="10"/>
  <arch x="nonsense"/>
  <start_line x="5100" rotation="90"/>
</placement>
)";
    test_support::write_archive(dir.file("placed.pk3"), entries);
    Null_app sim(dir.file("placed.pk3"));
    ASSERT_TRUE(sim.started());
    EXPECT_NE(sim.init_output().find("placement.xml: arch x is not a usable number; the usual place holds.\n"),
              std::string::npos)
        << sim.init_output();
    Capp& app = sim.app();
    EXPECT_EQ(app.robot_node->getPosition(), core::vector3df(5000, 25, -5100));
    EXPECT_EQ(app.robot_node->getRotation(), core::vector3df(0, 10, 180));
    EXPECT_EQ(app.arch_node->getPosition(), core::vector3df(2600, 20, -4410));
    EXPECT_EQ(app.green_line_node->getPosition(), core::vector3df(5100, 2, -4510));
    sim.press(KEY_F3);
    for (int i = 0; i < 100; ++i)
        sim.frame(10);
    EXPECT_GT(app.robot_node->getPosition().getDistanceFrom(core::vector3df(5000, 25, -5100)), 500);
    sim.press(KEY_F2);
    EXPECT_EQ(app.robot_node->getPosition(), core::vector3df(5000, 25, -5100));
    EXPECT_EQ(app.robot_node->getRotation(), core::vector3df(0, 10, 180));
}

// A placement file the XML reader cannot take safely stops start-up: the robot would otherwise
// start where this track has no road.
TEST(Placement, BrokenFileStopsStartUp)
{
    Scratch_dir dir;
    std::map<std::string, std::string> entries = test_support::read_archive(test_support::built_archive());
    entries["placement.xml"] = "<placement>\n<robot x=\"5000\" y";
    test_support::write_archive(dir.file("placed.pk3"), entries);
    Null_app sim(dir.file("placed.pk3"));
    EXPECT_FALSE(sim.started());
    EXPECT_NE(sim.init_output().find("Placement file 'placement.xml' refused: line 2: a tag is never closed\n"),
              std::string::npos)
        << sim.init_output();
}

int make_archive(const std::string& args, std::string* err = nullptr)
{
    Scratch_dir out;
    const std::string command = "'" ZURIDO_MAKE_ARCHIVE "' " + args + " >/dev/null 2>'" + out.file("err.txt") + "'";
    const int status = std::system(command.c_str());
    if (err)
        *err = test_support::read_file(out.file("err.txt"));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every circuit that ships builds; the built-in autopilot laps the default one, and how it
// fares on the others is reported (a simple controller may not lap every track).
TEST(ShippedTracks, BuildAndHowTheAutopilotFares)
{
    Scratch_dir dir;
    for (const char* name : {"circuit", "chicane", "sweepers"}) {
        const std::string archive = dir.file(std::string(name) + ".pk3");
        std::string err;
        ASSERT_EQ(make_archive("--track '" ZURIDO_SOURCE_DIR "/tracks/" + std::string(name) + ".track' --output '" +
                               archive + "'", &err),
                  0)
            << err;
        Srun_options o;
        o.archive = archive;
        o.laps = 3;
        o.time_s = 60;
        o.telemetry = dir.file(std::string(name) + ".csv");
        o.summary = dir.file(std::string(name) + ".json");
        ::testing::internal::CaptureStdout();
        const int code = run_headless(o);
        ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(code, RUN_DONE) << name;
        const nlohmann::json s = nlohmann::json::parse(test_support::read_file(o.summary));
        std::printf("%s: %d laps in %.1f s, best %s s, %d steps in wall contact, smallest clearance %s mm\n", name,
                    s["laps"].get<int>(), s["simulated_time_s"].get<double>(), s["best_lap_s"].dump().c_str(),
                    s["wall_contact"]["steps"].get<int>(), s["min_clearance_mm"].dump().c_str());
        if (std::string(name) == "circuit") {
            EXPECT_EQ(s["laps"], 3);
            EXPECT_EQ(s["wall_contact"]["steps"], 0);
        }
    }
}

// CAD walls (binary STL, Z up): packed with the start pose; a refused file keeps its reason.
TEST(CadWalls, PackedWithTheirStartOrRefused)
{
    Scratch_dir dir;
    // One wall 3 m long, 200 thick, 150 high, across x = 2000 (CAD: X, Y on the floor, Z up).
    const float x0 = 2000, x1 = 2200, y0 = -1500, y1 = 1500, h = 150;
    const zurido_assets::Stl_vec3 c[8] = {{x0, y0, 0}, {x1, y0, 0}, {x1, y1, 0}, {x0, y1, 0},
                                          {x0, y0, h}, {x1, y0, h}, {x1, y1, h}, {x0, y1, h}};
    test_support::write_file(dir.file("walls.stl"), zurido_assets::write_binary_stl(test_support::box_triangles(c)));
    std::string err;
    ASSERT_EQ(make_archive("--border '" + dir.file("walls.stl") + "' --start 0,0,0 --output '" + dir.file("cad.pk3") + "'",
                           &err),
              0)
        << err;
    const auto entries = test_support::read_archive(dir.file("cad.pk3"));
    ASSERT_EQ(entries.count("placement.xml"), 1u);
    EXPECT_NE(entries.at("placement.xml").find("<robot x=\"0.000\" y=\"25.000\" z=\"0.000\" rotation=\"180.000\"/>"),
              std::string::npos)
        << entries.at("placement.xml");

    // The robot starts at the origin facing +x: its front lidar sees the wall 2000 mm ahead,
    // less the lidar's own mount 160 mm forward of the chassis' centre.
    Null_app sim(dir.file("cad.pk3"));
    ASSERT_TRUE(sim.started());
    sim.frame(10);
    sim.frame(10);
    EXPECT_NEAR(sim.app().lidar_front->distance, 2000 - 160, 200); // 50 mm noise, a few deviations
    EXPECT_EQ(sim.app().arch_node, nullptr);

    // A file the loader refuses: its reason, and no archive.
    test_support::write_file(dir.file("broken.stl"), "solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0\n");
    EXPECT_EQ(make_archive("--border '" + dir.file("broken.stl") + "' --start 0,0,0 --output '" + dir.file("no.pk3") + "'",
                           &err),
              1);
    EXPECT_NE(err.find("broken.stl: refused"), std::string::npos) << err;
    EXPECT_EQ(make_archive("--border '" + dir.file("walls.stl") + "' --start 0,0 --output x.pk3", &err), 2);
    EXPECT_NE(err.find("--start is X,Z,HEADING"), std::string::npos) << err;
}

} // namespace
