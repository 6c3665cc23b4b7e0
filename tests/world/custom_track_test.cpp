// Tracks of one's own: descriptions and their refusals, archives with a placement file, CAD
// walls, and how the built-in autopilot fares on the circuits that ship.
#include "app/runner.h"
#include "sim/robot_animator.h"
#include "stl_writer.h"
#include "support/console_capture.h"
#include "support/archive.h"
#include "support/null_app.h"
#include "track_model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <tuple>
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
        {with_line(4, "straight -3000"), "t.track, line 4: a length in mm of 'straight' goes from above 0 to 1000000, not '-3000'"},
        {with_line(4, "straight 3000 mm"), "t.track, line 4: unexpected 'mm' after 'straight'"},
        {with_line(5, "arc 400 90 left"), "t.track, line 5: radius 400 is less than half the corridor and the wall's "
                                          "thickness (560), the smallest that keeps the inner wall whole"},
        // The wall's thickness counts: 501 to 559 would fold the inner wall's back face.
        {with_line(5, "arc 559 90 left"), "t.track, line 5: radius 559 is less than half the corridor and the wall's "
                                          "thickness (560), the smallest that keeps the inner wall whole"},
        {with_line(5, "arc 1000 90"), "t.track, line 5: 'arc' needs left or right after its angle"},
        {with_line(1, "corridor wide"), "t.track, line 1: 'wide' is not a number (a width in mm of 'corridor')"},
        // Where the line ends and what is missing, to the hundredth: no rounding hides a gap.
        {with_line(4, "straight 2900"), "t.track, line 11: the centre line does not close: it ends at x -100, z 0 heading "
                                        "0 degrees; the start (x 0, z 0 heading 0) lies 100 mm ahead and 0 mm to the "
                                        "side, and the heading is 0 degrees off"},
        {with_line(4, "straight 2998.51"), "t.track, line 11: the centre line does not close: it ends at x -1.49, z 0 "
                                           "heading 0 degrees; the start (x 0, z 0 heading 0) lies 1.49 mm ahead and 0 "
                                           "mm to the side, and the heading is 0 degrees off"},
        {with_line(11, "arc 1000 80 left"),
         "t.track, line 11: the centre line does not close: it ends at x -173.65, z 15.19 heading 350 degrees; the start "
         "(x 0, z 0 heading 0) lies 173.65 mm ahead and 15.19 mm to the left, and the heading is 10 degrees off"},
        {with_line(11, "arc 1000 90.02 left"),
         "t.track, line 11: the centre line does not close: it ends at x 0.35, z 0 heading 0.02 degrees; the start (x "
         "0, z 0 heading 0) lies 0.35 mm behind and 0 mm to the side, and the heading is 0.02 degrees off"},
        // The ground is left on the line whose wall leaves it, not on line 0.
        {with_line(3, "start 999000 0 0"), "t.track, line 4: the track leaves the ground (1 km from the origin) near x "
                                           "1002000, z 500"},
        {with_line(12, "arch 1500 width 900"),
         "t.track, line 12: the arch does not span the corridor: its width 900 is less than the corridor and walls (1120)"},
        {with_line(12, "arch 20000"), "t.track, line 12: the arch stands beyond the end of the centre line (18283.19 mm)"},
        {with_line(12, "arch 1500 colour red"), "t.track, line 12: unknown word 'colour' (the arch takes width and height)"},
        {"corridor 1000\n", "t.track: no centre line: give it as straights and arcs"},
        {"", "t.track: no centre line: give it as straights and arcs (the file is empty)"},
        // Every value has a sound upper limit; numbers are plain decimals, nothing after them.
        {with_line(4, "straight 1e308"), "t.track, line 4: a length in mm of 'straight' goes from above 0 to 1000000, not '1e308'"},
        {with_line(2, "wall 150 1e308"), "t.track, line 2: a thickness in mm of 'wall' goes from above 0 to 2000, not '1e308'"},
        {with_line(3, "start 1e308 -1500 0"), "t.track, line 3: x in mm of 'start' goes from -1000000 to 1000000, not '1e308'"},
        {with_line(12, "arch 3000 width 1e308"), "t.track, line 12: width of 'arch' goes from above 0 to 30000, not '1e308'"},
        {with_line(1, "corridor 20000"), "t.track, line 1: a width in mm of 'corridor' goes from above 0 to 10000, not '20000'"},
        {with_line(5, "arc 1000 400 left"), "t.track, line 5: an angle in degrees of 'arc' goes from above 0 to 360, not '400'"},
        {with_line(4, "straight 0x1770"), "t.track, line 4: '0x1770' is not a number (a length in mm of 'straight')"},
        {with_line(4, "straight inf"), "t.track, line 4: 'inf' is not a number (a length in mm of 'straight')"},
        {with_line(4, std::string("straight 3000\0xyz", 17)), "t.track, line 4: '3000\\x00xyz' is not a number (a length in mm of 'straight')"},
        {with_line(4, "straight " + std::string(500, '1')),
         "t.track, line 4: '1111111111111111111111111111111111111111... (500 bytes in all)' is not a number (a length in mm "
         "of 'straight')"},
        // A word that may stand once does not silently win the second time.
        {with_line(12, "arch 1500\narch 2000"), "t.track, line 13: a second 'arch' line (the first is line 12)"},
        {"start 0 0 0\n" + std::string(square), "t.track, line 4: a second 'start' line (the first is line 1)"},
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
    // Walls that cross: named by both their lines and where they cross.
    EXPECT_FALSE(lay_out("corridor 1400\nstart 0 0 0\nstraight 4000\narc 2000 270 left\nstraight 4000\narc 2000 270 "
                         "right\narch 1000\n",
                         error));
    EXPECT_EQ(error, "t.track, line 5: the walls of lines 3 and 5 cross near x 2700, z 700");
    // A radius of half the corridor and the wall's thickness is the smallest that lays out.
    EXPECT_TRUE(lay_out(with_line(5, "arc 560 90 left") + "", error) || error.find("radius") == std::string::npos)
        << error;
    // A UTF-8 byte order mark, as some editors write, is read past.
    EXPECT_TRUE(lay_out("\xEF\xBB\xBF" + std::string(square), error)) << error;
}

// `close R` lets the tool close the circuit: a straight, a bend of R and a straight, named
// back as lines to paste; where no such pieces exist it says which radii would do.
TEST(TrackDescription, CloseFinishesTheCircuit)
{
    const std::string open = "corridor 1000\nstart 0 0 0\nstraight 3000\narc 1500 135 left\nstraight 2000\n"
                             "arc 1500 100 left\n";
    std::string error;
    zurido_assets::Track_layout l;
    ASSERT_TRUE(lay_out(open + "close 800\narch 1000\n", error, &l)) << error;
    EXPECT_EQ(l.closed_with, "straight 3071.123469 / arc 800 125 left / straight 749.144048");
    // Pasted in place of 'close', the same pieces close it as well (to the document's 1 mm).
    ASSERT_TRUE(lay_out(open + "straight 3071.123469\narc 800 125 left\nstraight 749.144048\narch 1000\n", error))
        << error;
    // A half turn goes to the side the start lies on.
    ASSERT_TRUE(lay_out("corridor 1000\nstart 0 0 0\nstraight 3000\narc 1500 180 left\nclose 1500\narch 1000\n", error, &l))
        << error;
    EXPECT_EQ(l.closed_with, "straight 3000 / arc 1500 180 left");
    ASSERT_TRUE(lay_out("corridor 1000\nstart 0 0 0\narc 1500 180 right\nstraight 3000\nclose 1500\narch 1000\n", error, &l))
        << error;
    EXPECT_EQ(l.closed_with, "arc 1500 180 right / straight 3000");

    const struct {
        std::string text, message;
    } cases[] = {
        {open + "close 1200\n", "t.track, line 7: 'close' cannot close it with a bend of radius 1200: the straights "
                                "would run backwards; a radius from 560 to 1189.98 closes it"},
        {"corridor 1000\nstart 0 0 0\nstraight 3000\narc 1500 180 left\nclose 1200\n",
         "t.track, line 5: 'close' cannot close it with a half turn of radius 1200: the start lies 3000 mm to the side, "
         "so only 'close 1500' does"},
        {"start 0 0 0\nstraight 3000\narc 1000 90 left\narc 1000 90 right\nclose 800\n",
         "t.track, line 5: 'close' cannot close it: the line already heads as it starts, and the start lies 2000 mm "
         "to the side (-5000 mm ahead)"},
        {open + "close 800\nstraight 100\n", "t.track, line 8: a piece after 'close' (line 7): close the circuit last"},
        {open + "close 800\nclose 900\n", "t.track, line 8: a second 'close' line (the first is line 7)"},
        {open + "close\n", "t.track, line 7: 'close' needs the radius of its bend in mm"},
    };
    for (const auto& c : cases) {
        std::string message;
        EXPECT_FALSE(lay_out(c.text, message)) << c.text;
        EXPECT_EQ(message, c.message);
    }
}

// The shipped archive carries no placement file: every place is the design's, as before.
TEST(Placement, ShippedArchiveKeepsTheDesignsPlaces)
{
    EXPECT_EQ(test_support::read_archive(test_support::built_archive()).count("placement.xml"), 0u);
    Null_app sim;
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    EXPECT_EQ(app.robot.robot_node->getPosition(), core::vector3df(8600, 25, -5000));
    EXPECT_EQ(app.robot.robot_node->getRotation(), core::vector3df(0, 0, 180));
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
    EXPECT_EQ(app.robot.robot_node->getPosition(), core::vector3df(5000, 25, -5100));
    EXPECT_EQ(app.robot.robot_node->getRotation(), core::vector3df(0, 10, 180));
    EXPECT_EQ(app.arch_node->getPosition(), core::vector3df(2600, 20, -4410));
    EXPECT_EQ(app.green_line_node->getPosition(), core::vector3df(5100, 2, -4510));
    sim.press(KEY_F3);
    for (int i = 0; i < 100; ++i)
        sim.frame(10);
    EXPECT_GT(app.robot.robot_node->getPosition().getDistanceFrom(core::vector3df(5000, 25, -5100)), 500);
    sim.press(KEY_F2);
    EXPECT_EQ(app.robot.robot_node->getPosition(), core::vector3df(5000, 25, -5100));
    EXPECT_EQ(app.robot.robot_node->getRotation(), core::vector3df(0, 10, 180));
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
        test_support::Console_capture console;
        const int code = run_headless(o);
        console.take();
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
    EXPECT_NEAR(sim.app().robot.lidar_front->distance, 2000 - 160, 200); // 50 mm noise, a few deviations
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

// Files the loader takes but that hold no wall, and options that do not go together: one line
// on standard error with the reason, nothing on standard output, no archive.
TEST(CadWalls, RefusalsSayWhyInOneLine)
{
    Scratch_dir dir;
    test_support::write_file(dir.file("empty.stl"), "solid x\nendsolid x\n");
    test_support::write_file(dir.file("word.stl"), "solid");
    test_support::write_file(dir.file("header.stl"), std::string(84, '\0'));
    test_support::write_file(dir.file("t.track"), square);
    struct Case {
        std::string args;
        int code;
        std::string said;
    } cases[] = {
        {"--border empty.stl --start 0,0,0", 1, "make_archive: empty.stl: refused: it holds no triangles\n"},
        {"--border word.stl --start 0,0,0", 1,
         "make_archive: word.stl: refused: not valid ASCII STL (line 1: missing 'endsolid')\n"},
        {"--border header.stl --start 0,0,0", 1, "make_archive: header.stl: refused: it holds no triangles\n"},
        {"--track t.track --arch empty.stl", 2,
         "make_archive: --arch is for walls from CAD (--border); a track description places its arch with its 'arch' "
         "line\n"},
        {"--track .", 1, "make_archive: cannot read .: it is a folder, not a file\n"},
    };
    for (const Case& c : cases) {
        const test_support::Program_outcome o =
            test_support::run_in(dir, "'" ZURIDO_MAKE_ARCHIVE "' " + c.args + " --output out.pk3");
        EXPECT_EQ(o.code, c.code) << c.args;
        EXPECT_EQ(o.err, c.said) << c.args;
        EXPECT_EQ(o.out.find("refused"), std::string::npos) << c.args;
        EXPECT_FALSE(std::ifstream(dir.file("out.pk3")).good()) << c.args;
    }
}

// Walls exported with Z up and with Y up are the same walls; and a file the simulator reads
// itself (its own border, Y up) packs with --up y to the very walls it was.
TEST(CadWalls, BothAxesGiveTheSameTrack)
{
    Scratch_dir dir;
    const float x0 = 2000, x1 = 2200, y0 = -1500, y1 = 500, h = 150;
    const zurido_assets::Stl_vec3 z_up[8] = {{x0, y0, 0}, {x1, y0, 0}, {x1, y1, 0}, {x0, y1, 0},
                                             {x0, y0, h}, {x1, y0, h}, {x1, y1, h}, {x0, y1, h}};
    zurido_assets::Stl_vec3 y_up[8];
    for (int i = 0; i < 8; ++i) // the same model with Y up: (x, y, z) becomes (x, z, -y)
        y_up[i] = {z_up[i].x, z_up[i].z, -z_up[i].y};
    test_support::write_file(dir.file("z.stl"), zurido_assets::write_binary_stl(test_support::box_triangles(z_up)));
    test_support::write_file(dir.file("y.stl"), zurido_assets::write_binary_stl(test_support::box_triangles(y_up)));
    std::string err;
    ASSERT_EQ(make_archive("--border '" + dir.file("z.stl") + "' --up z --start 0,0,0 --output '" + dir.file("z.pk3") + "'", &err), 0) << err;
    ASSERT_EQ(make_archive("--border '" + dir.file("y.stl") + "' --up y --start 0,0,0 --output '" + dir.file("y.pk3") + "'", &err), 0) << err;
    EXPECT_TRUE(test_support::read_archive(dir.file("z.pk3")).at("bordure v2.STL") ==
                test_support::read_archive(dir.file("y.pk3")).at("bordure v2.STL"));

    // The shipped border, as the simulator reads it (Y up, its node 10 mm up): packed as CAD
    // walls, every vertex comes back 10 mm lower (the node lifts it again) and nothing mirrored.
    const std::string shipped = test_support::read_archive(test_support::built_archive()).at("bordure v2.STL");
    test_support::write_file(dir.file("shipped.stl"), shipped);
    ASSERT_EQ(make_archive("--border '" + dir.file("shipped.stl") + "' --up y --start 8600,-5000,180 --output '" +
                               dir.file("again.pk3") + "'",
                           &err),
              0)
        << err;
    const std::string again = test_support::read_archive(dir.file("again.pk3")).at("bordure v2.STL");
    ASSERT_EQ(again.size(), shipped.size());
    auto corners = [](const std::string& stl, size_t t, float lift) {
        std::multiset<std::tuple<long, long, long>> out;
        for (int k = 0; k < 3; ++k) {
            float v[3];
            std::memcpy(v, stl.data() + 84 + t * 50 + 12 + k * 12, sizeof v);
            out.insert({std::lround(v[0] * 100), std::lround((v[1] + lift) * 100), std::lround(v[2] * 100)});
        }
        return out;
    };
    for (size_t t : {size_t(0), size_t(1), size_t(777)})
        EXPECT_EQ(corners(again, t, 10), corners(shipped, t, 0)) << "triangle " << t;
}

// An archive without painted lines (CAD walls, or `lines off`) starts without asking the engine
// for them: no "Could not load mesh" in its log.
TEST(CadWalls, AbsentLinesAreNotAskedFor)
{
    Scratch_dir dir;
    test_support::write_file(dir.file("t.track"), "lines off\n" + std::string(square));
    std::string err;
    ASSERT_EQ(make_archive("--track '" + dir.file("t.track") + "' --output '" + dir.file("t.pk3") + "'", &err), 0) << err;
    EXPECT_EQ(test_support::read_archive(dir.file("t.pk3")).count("ligne noire v2.STL"), 0u);
    std::string log;
    ::testing::internal::CaptureStderr(); // the engine's log; the app's console is init_output
    {
        Null_app sim(dir.file("t.pk3"));
        EXPECT_TRUE(sim.started());
        EXPECT_EQ(sim.app().black_line_node, nullptr);
        EXPECT_NE(sim.app().green_line_node, nullptr);
        log = sim.init_output();
    }
    log += ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("Could not load mesh"), std::string::npos) << log;
}

} // namespace

namespace {

// Every vertex of the walls, in the world.
std::vector<core::vector3df> wall_points(const Capp& app)
{
    std::vector<core::vector3df> out;
    const scene::IMesh* mesh = app.border_node->getMesh();
    const core::matrix4& to_world = app.border_node->getAbsoluteTransformation();
    for (u32 b = 0; b < mesh->getMeshBufferCount(); ++b) {
        const scene::IMeshBuffer* buffer = mesh->getMeshBuffer(b);
        for (u32 v = 0; v < buffer->getVertexCount(); ++v) {
            core::vector3df p = buffer->getPosition(v);
            to_world.transformVect(p);
            out.push_back(p);
        }
    }
    return out;
}

} // namespace

// The free camera's first view of a circuit of one's own holds every wall, clear of the fog;
// the shipped archive keeps the hall's fog and view.
TEST(OwnTrackView, WholeCircuitInViewAndClearOfTheFog)
{
    Scratch_dir dir;
    const std::string oval = R"(corridor 1000
wall 150 60
start 0 0 0
straight 3000
arc 1300 180 left
straight 3000
arc 1300 180 left
arch 1000
)";
    test_support::write_file(dir.file("oval.track"), oval);
    std::vector<std::string> archives;
    for (const char* name : {"oval", "chicane", "sweepers"}) {
        const std::string track = std::string(name) == "oval" ? dir.file("oval.track")
                                                              : ZURIDO_SOURCE_DIR "/tracks/" + std::string(name) + ".track";
        archives.push_back(dir.file(std::string(name) + ".pk3"));
        std::string err;
        ASSERT_EQ(make_archive("--track '" + track + "' --output '" + archives.back() + "'", &err), 0) << err;
    }
    for (const std::string& archive : archives) {
        SCOPED_TRACE(archive);
        Null_app sim(archive);
        ASSERT_TRUE(sim.started());
        sim.frame(10); // the camera's animator and its view, as the first frame has them
        Capp& app = sim.app();
        scene::ICameraSceneNode* camera = app.smgr->getActiveCamera();
        ASSERT_EQ(camera, app.maya_camera);
        core::matrix4 clip;
        clip.setbyproduct_nocheck(camera->getProjectionMatrix(), camera->getViewMatrix());
        const core::vector3df eye = camera->getAbsolutePosition();
        int outside = 0, fogged = 0;
        for (const core::vector3df& p : wall_points(app)) {
            f32 h[4];
            clip.transformVect(h, p);
            outside += !(h[3] > 0 && std::fabs(h[0]) <= h[3] && std::fabs(h[1]) <= h[3]);
            fogged += p.getDistanceFrom(eye) > app.fog_start;
        }
        EXPECT_EQ(outside, 0) << "wall points out of the first view";
        EXPECT_EQ(fogged, 0) << "wall points in the fog (it starts " << app.fog_start << " mm from the eye)";
    }
    Null_app shipped;
    ASSERT_TRUE(shipped.started());
    EXPECT_EQ(shipped.app().fog_start, 8000);
    EXPECT_EQ(shipped.app().fog_end, 16000);
}
