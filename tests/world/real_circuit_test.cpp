// Circuits from the files teams have: centre lines with widths, race lines, occupancy-grid
// maps. Fixtures are made here with real data's quirks: bends tighter than the half width,
// coordinates 100 m from the origin, maps whose outside is unknown, 2000-pixel images.
#include "app/runner.h"
#include "line_circuit.h"
#include "occupancy_map.h"
#include "support/archive.h"
#include "support/circuits.h"
#include "support/console_capture.h"
#include "support/null_app.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

using test_support::Scratch_dir;
using zurido_assets::Centre_point;
using zurido_assets::Vec2;
using test_support::csv;
using test_support::rounded_rectangle;

namespace {

constexpr double pi = 3.14159265358979323846;

double to_segment(const Vec2& p, const Vec2& a, const Vec2& b)
{
    const double dx = b.x - a.x, dz = b.z - a.z, span = dx * dx + dz * dz;
    double t = span > 0 ? ((p.x - a.x) * dx + (p.z - a.z) * dz) / span : 0;
    t = t < 0 ? 0 : t > 1 ? 1 : t;
    return std::hypot(a.x + t * dx - p.x, a.z + t * dz - p.z);
}

nlohmann::json drive(const std::string& archive, const Scratch_dir& dir, int laps, double seconds)
{
    Srun_options o;
    o.archive = archive;
    o.laps = laps;
    o.time_s = seconds;
    o.telemetry = "";
    o.summary = dir.file("summary.json");
    test_support::Console_capture console;
    EXPECT_EQ(run_headless(o), RUN_DONE);
    console.take();
    return nlohmann::json::parse(test_support::read_file(o.summary));
}

test_support::Program_outcome make_archive(const Scratch_dir& dir, const std::string& args)
{
    return test_support::run_in(dir, "'" ZURIDO_MAKE_ARCHIVE "' " + args);
}

// A ring of free cells (radius `r` m, `half` m each side) in a map of unknown grey, walled
// by occupied cells 3 pixels deep; `size` pixels of `resolution` m, its centre at the map's
// (cx, cy). As PGM bytes.
std::string ring_pgm(int size, double resolution, double r, double half)
{
    std::string out = "P5\n# a ring\n" + std::to_string(size) + " " + std::to_string(size) + "\n255\n";
    const size_t header = out.size();
    out.resize(header + static_cast<size_t>(size) * size);
    for (int row = 0; row < size; ++row)
        for (int c = 0; c < size; ++c) {
            const double x = (c + 0.5 - size / 2.0) * resolution, y = (size / 2.0 - row - 0.5) * resolution;
            const double d = std::fabs(std::hypot(x, y) - r);
            out[header + static_cast<size_t>(row) * size + c] =
                static_cast<char>(d <= half ? 254 : d <= half + 3 * resolution ? 0 : 205);
        }
    return out;
}

std::string png_bytes(int width, int height, const std::vector<unsigned char>& rgb)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr);
    std::string out(size, '\0');
    EXPECT_TRUE(png_image_write_to_memory(&image, &out[0], &size, 0, rgb.data(), 0, nullptr)) << image.message;
    out.resize(size);
    return out;
}

} // namespace

// A bend tighter than the half width (0.55 m against 1.1 m, as real centre lines have): the
// inner wall's offset folds over itself there; the fold is cut, so that no wall stands
// inside the track and no wall crosses itself.
TEST(LineCircuit, TightBendsNeverFoldAWallIntoTheTrack)
{
    for (double radius : {0.55, 1.0, 3.0}) {
        const std::vector<Centre_point> points = rounded_rectangle(100, -100, 30, 8, radius, 1.1, 0.05);
        std::vector<Vec2> centre;
        for (const Centre_point& p : points)
            centre.push_back({p.x * 1000, p.y * 1000});
        for (double side : {1.0, -1.0}) {
            const std::vector<Vec2> face =
                zurido_assets::offset_without_folds(centre, std::vector<double>(centre.size(), side * 1100));
            size_t a = 0, b = 0;
            Vec2 at{0, 0};
            EXPECT_FALSE(zurido_assets::polyline_crosses_itself(face, a, b, at)) << radius << " " << side;
            double nearest = 1e18;
            for (const Vec2& p : face)
                for (size_t i = 0; i < centre.size(); ++i)
                    nearest = std::min(nearest, to_segment(p, centre[i], centre[(i + 1) % centre.size()]));
            EXPECT_GT(nearest, 1100 - 2) << "a wall stands in the track, radius " << radius << " side " << side;
        }
    }
}

// A real-scale circuit 100 m from the origin with varying widths: the archive has walls, a
// lap line without an arch, the centre line and the race line; the built-in autopilot laps
// it, timed, without touching a wall.
TEST(LineCircuit, ArchiveLapsWithoutAnArch)
{
    Scratch_dir dir;
    std::vector<Centre_point> points = rounded_rectangle(-120, 95, 60, 24, 5, 1.1);
    for (size_t i = 0; i < points.size(); ++i)
        points[i].left = 1.1 + 0.3 * std::sin(i * 0.01); // the widths differ along the line
    test_support::write_file(dir.file("line.csv"), csv(points));
    std::string race = "# s_m; x_m; y_m; psi_rad; kappa_radpm; vx_mps; ax_mps2\n";
    for (size_t i = 0; i < points.size(); i += 4)
        race += std::to_string(i * 0.25) + "; " + std::to_string(points[i].x) + "; " +
                std::to_string(points[i].y + (i == 40 ? 1.6 : 0)) + "; 0; 0; 4.5; 0\n"; // one point beyond the wall
    test_support::write_file(dir.file("race.csv"), race);
    const test_support::Program_outcome made =
        make_archive(dir, "--centre-line line.csv --race-line race.csv --output c.pk3");
    ASSERT_EQ(made.code, 0) << made.err;
    const auto entries = test_support::read_archive(dir.file("c.pk3"));
    for (const char* name : {"bordure v2.STL", "lap_gate.STL", "ligne.STL", "centre_line.txt", "race_line.txt", "placement.xml"})
        EXPECT_EQ(entries.count(name), 1u) << name;
    EXPECT_EQ(entries.count("arche.STL"), 0u);
    EXPECT_NE(entries.at("race_line.txt").find("\n-95000.000 83000.000 4500.0\n"), std::string::npos) << entries.at("race_line.txt").substr(0, 300);

    const nlohmann::json s = drive(dir.file("c.pk3"), dir, 2, 200);
    EXPECT_EQ(s["laps"], 2) << s.dump();
    EXPECT_EQ(s["wall_contact"]["steps"], 0) << s.dump();
    // A lap is the whole circuit: about its length over the speed the autopilot keeps.
    EXPECT_GT(s["best_lap_s"].get<double>(), 10) << s.dump();

    // In the window's model: no arch, the lap gate is the line's box; the robot starts behind it.
    test_support::Null_app sim(dir.file("c.pk3"));
    ASSERT_TRUE(sim.started());
    EXPECT_EQ(sim.app().arch_node, nullptr);
    ASSERT_NE(sim.app().lap_gate_node, nullptr);
    EXPECT_FALSE(sim.app().lap_gate_node->isVisible());
    const irr::core::vector3df start = sim.app().robot.robot_node->getAbsolutePosition();
    EXPECT_FALSE(inside_lap_gate(*sim.app().lap_gate_node, start));
    // The lap line at the centre line's first point, (-95, 83) m, across the track heading +x.
    EXPECT_TRUE(inside_lap_gate(*sim.app().lap_gate_node, irr::core::vector3df(-95000 + 250, start.Y, 83000 + 1000)));
    EXPECT_FALSE(inside_lap_gate(*sim.app().lap_gate_node, irr::core::vector3df(-95000, start.Y, 83000 + 1200)));
    EXPECT_FALSE(inside_lap_gate(*sim.app().lap_gate_node, irr::core::vector3df(-95000 + 350, start.Y, 83000)));

    // An arch only where asked: over the same lap line, which stays the gate.
    const test_support::Program_outcome arched =
        make_archive(dir, "--centre-line line.csv --lap-arch --output arched.pk3");
    ASSERT_EQ(arched.code, 0) << arched.err;
    test_support::Null_app with_arch(dir.file("arched.pk3"));
    ASSERT_TRUE(with_arch.started());
    ASSERT_NE(with_arch.app().arch_node, nullptr);
    ASSERT_NE(with_arch.app().lap_gate_node, with_arch.app().arch_node);
    EXPECT_TRUE(inside_lap_gate(*with_arch.app().lap_gate_node, irr::core::vector3df(-95000 + 250, start.Y, 83000 + 1000)));
    EXPECT_FALSE(inside_lap_gate(*with_arch.app().lap_gate_node, irr::core::vector3df(-95000 + 350, start.Y, 83000)));
    EXPECT_EQ(drive(dir.file("arched.pk3"), dir, 1, 100)["wall_contact"]["steps"], 0);
}

// Bad files: one line naming the file and the line, exit 1, no archive.
TEST(LineCircuit, BadFilesAreNamedWithTheirLine)
{
    Scratch_dir dir;
    const std::string good = csv(rounded_rectangle(0, 0, 20, 10, 3, 1));
    struct Case {
        const char* name;
        std::string text;
        const char* said;
    } cases[] = {
        {"three.csv", "# x_m,y_m,w_tr_right_m,w_tr_left_m\n0,0,1,1\n1,0,1\n", "three.csv, line 3: 3 fields, a point has 4"},
        {"word.csv", "0,0,1,1\n5,0,1,one\n5,5,1,1\n", "word.csv, line 2: field 4 'one' is not a number"},
        {"inf.csv", "0,0,1,1\n5,0,1,inf\n5,5,1,1\n", "inf.csv, line 2: field 4 'inf' is not a number"},
        {"two.csv", "0,0,1,1\n5,0,1,1\n", "two.csv: 2 points, a closed line needs at least 3"},
        {"zero.csv", "0,0,1,1\n5,0,0,1\n5,5,1,1\n", "zero.csv, line 2: the width to the right, 0 m, is not above 0"},
        {"far.csv", "0,0,1,1\n5000,0,1,1\n5,5,1,1\n", "far.csv, line 2: the point lies beyond 1000 m"},
        {"eight.csv", "0,0,1,1\n10,10,1,1\n10,0,1,1\n0,10,1,1\n", "eight.csv: the centre line crosses itself near x 5.00, y 5.00 m"},
    };
    for (const Case& c : cases) {
        test_support::write_file(dir.file(c.name), c.text);
        const test_support::Program_outcome o = make_archive(dir, std::string("--centre-line ") + c.name + " --output out.pk3");
        EXPECT_EQ(o.code, 1) << c.name;
        EXPECT_EQ(o.err.rfind(std::string("make_archive: ") + c.said, 0), 0u) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
        EXPECT_FALSE(std::ifstream(dir.file("out.pk3")).good()) << c.name;
    }
    test_support::write_file(dir.file("good.csv"), good);
    test_support::write_file(dir.file("race.csv"), "0;0;0;0;0;1\n");
    const test_support::Program_outcome race = make_archive(dir, "--centre-line good.csv --race-line race.csv --output out.pk3");
    EXPECT_EQ(race.code, 1);
    EXPECT_EQ(race.err, "make_archive: race.csv, line 1: 6 fields, a point has 7 (s_m; x_m; y_m; psi_rad; kappa_radpm; vx_mps; ax_mps2)\n");
    for (const char* args : {"--centre-line good.csv --start 0,0,0", "--race-line race.csv", "--map m.yaml"}) {
        const test_support::Program_outcome o = make_archive(dir, std::string(args) + " --output out.pk3");
        EXPECT_EQ(o.code, 2) << args;
        EXPECT_FALSE(std::ifstream(dir.file("out.pk3")).good()) << args;
    }
}

// A 2000 x 2000 map at 0.05 m per pixel, its origin 100 m out, its outside unknown grey: walls
// of few boxes where occupied and unknown cells meet free ones; the robot starts where
// --start says and laps it, timed at a lap line across the ring.
TEST(Map, RingOfFreeCellsLaps)
{
    Scratch_dir dir;
    test_support::write_file(dir.file("ring.pgm"), ring_pgm(2000, 0.05, 40, 1.1));
    test_support::write_file(dir.file("ring.yaml"), "image: ring.pgm\nresolution: 0.05\norigin: [-150.0, 50.0, 0.0]\n"
                                                    "negate: 0\noccupied_thresh: 0.65\nfree_thresh: 0.196\n");
    // The ring's centre is at the map's (-100, 100): the start on its right, heading up (+y).
    const test_support::Program_outcome made = make_archive(dir, "--map ring.yaml --start -60,100,1.5708 --output m.pk3");
    ASSERT_EQ(made.code, 0) << made.err;
    const auto entries = test_support::read_archive(dir.file("m.pk3"));
    const size_t triangles = (entries.at("bordure v2.STL").size() - 84) / 50;
    EXPECT_LE(triangles, 6 * zurido_assets::max_map_segments);
    std::printf("ring map: %zu wall triangles\n", triangles);
    const nlohmann::json s = drive(dir.file("m.pk3"), dir, 1, 200);
    EXPECT_EQ(s["laps"], 1) << s.dump();

    // The start must be on a free cell.
    const test_support::Program_outcome wall = make_archive(dir, "--map ring.yaml --start -100,100,0 --output w.pk3");
    EXPECT_EQ(wall.code, 1);
    EXPECT_NE(wall.err.find("is not on a free cell of ring.yaml"), std::string::npos) << wall.err;
}

// However noisy the image, the walls stay within the bound: cells are merged until they fit.
TEST(Map, NoisyImageStaysWithinTheBound)
{
    zurido_assets::Grey_image image;
    image.width = image.height = 1000;
    image.pixels.resize(1000 * 1000);
    unsigned s = 1;
    for (auto& p : image.pixels) {
        s = s * 1103515245u + 12345u;
        p = (s >> 16) & 1 ? 254 : 0; // a chessboard of chance: every cell borders another kind
    }
    zurido_assets::Map_yaml map;
    map.resolution = 0.05;
    const auto cells = zurido_assets::classify(image, map);
    const zurido_assets::Map_walls walls = zurido_assets::map_walls(cells, image, map, 150, 60, 5000);
    EXPECT_LE(walls.segments, 5000u);
    EXPECT_GT(walls.cell_m, 0.05);
}

// RGB PNG maps read as the mean of their channels, and the YAML's other modes and negate.
TEST(Map, PngAndTheYamlsChoices)
{
    std::vector<unsigned char> rgb(3 * 4 * 2);
    const unsigned char pixel[8][3] = {{255, 255, 255}, {0, 0, 0}, {205, 205, 205}, {255, 0, 0},
                                       {250, 250, 250}, {10, 10, 10}, {128, 128, 128}, {0, 255, 255}};
    for (int i = 0; i < 8; ++i)
        std::memcpy(&rgb[3 * i], pixel[i], 3);
    zurido_assets::Grey_image image;
    std::string error;
    ASSERT_TRUE(zurido_assets::decode_map_image(png_bytes(4, 2, rgb), "m.png", image, error)) << error;
    ASSERT_EQ(image.width, 4);
    EXPECT_EQ(image.pixels[3], 85); // (255 + 0 + 0) / 3
    using zurido_assets::Cell;
    zurido_assets::Map_yaml map;
    ASSERT_TRUE(zurido_assets::parse_map_yaml("image: m.png\nresolution: 0.1\n", "m.yaml", map, error)) << error;
    const std::vector<Cell> trinary = zurido_assets::classify(image, map);
    const std::vector<Cell> want = {Cell::free, Cell::occupied, Cell::unknown, Cell::occupied,
                                    Cell::free, Cell::occupied, Cell::unknown, Cell::unknown};
    EXPECT_EQ(trinary, want);
    map.negate = true;
    EXPECT_EQ(zurido_assets::classify(image, map)[0], Cell::occupied);
}

TEST(Map, BadFilesAreNamed)
{
    Scratch_dir dir;
    test_support::write_file(dir.file("ok.pgm"), ring_pgm(200, 0.1, 5, 1));
    std::string cut = ring_pgm(200, 0.1, 5, 1);
    cut.resize(cut.size() / 2);
    test_support::write_file(dir.file("cut.pgm"), cut);
    test_support::write_file(dir.file("text.png"), "not an image at all\n");
    std::string cut_png = png_bytes(4, 2, std::vector<unsigned char>(24, 200));
    cut_png.resize(cut_png.size() - 20);
    test_support::write_file(dir.file("cut.png"), cut_png);
    struct Case {
        const char* yaml;
        const char* said;
    } cases[] = {
        {"resolution: 0.1\n", "m.yaml: no image"},
        {"image: ok.pgm\n", "m.yaml: no resolution"},
        {"image: ok.pgm\nresolution: 0\n", "m.yaml, line 2: the resolution is not a number of metres per pixel above 0"},
        {"image: ok.pgm\nresolution: .inf\n", "m.yaml, line 2: the resolution is not a number"},
        {"image: ok.pgm\nresolution: 0.1\norigin: [1, 2]\n", "m.yaml, line 3: the origin is not [x, y, yaw]"},
        {"image: ok.pgm\nresolution: 0.1\nmode: fancy\n", "m.yaml, line 3: mode is trinary, scale or raw"},
        {"image: [ok.pgm\n", "m.yaml, line 2: not YAML"},
        {"\x89PNG\r\n\x1a\n", "m.yaml: an image, not a map's YAML (give the YAML file; its 'image' names the picture)"},
        {"image: gone.pgm\nresolution: 0.1\n", "cannot read gone.pgm: no such file"},
        {"image: cut.pgm\nresolution: 0.1\n", "cut.pgm: the PGM image is cut short"},
        {"image: text.png\nresolution: 0.1\n", "text.png: not a PNG or binary PGM (P5) image"},
        {"image: cut.png\nresolution: 0.1\n", "cut.png: the PNG image is cut short or damaged"},
    };
    for (const Case& c : cases) {
        test_support::write_file(dir.file("m.yaml"), c.yaml);
        const test_support::Program_outcome o = make_archive(dir, "--map m.yaml --start 0,0,0 --output out.pk3");
        EXPECT_EQ(o.code, 1) << c.yaml;
        EXPECT_EQ(o.err.rfind(std::string("make_archive: ") + c.said, 0), 0u) << c.yaml << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
        EXPECT_FALSE(std::ifstream(dir.file("out.pk3")).good()) << c.yaml;
    }
}

// The worked example as the track format's document gives it: its commands, run as written
// from the source folder, make archives on which the built-in autopilot laps without a wall
// contact; the first lines it quotes are the files' own.
TEST(RealCircuit, TheDocumentsWorkedExample)
{
    Scratch_dir dir;
    const std::string doc = test_support::read_file(ZURIDO_SOURCE_DIR "/docs/track-format.md");
    const size_t from = doc.find("A worked example ships in `tracks/kestrel/`");
    ASSERT_NE(from, std::string::npos);
    const std::string section = doc.substr(from, doc.find("**Refusals.**", from) - from);
    // Indented lines are commands and quotations; a command may go on after a backslash.
    std::vector<std::string> commands, quoted;
    std::istringstream in(section);
    std::string line, command;
    while (std::getline(in, line)) {
        if (line.rfind("    ", 0) != 0)
            continue;
        line = line.substr(4);
        if (!command.empty() || line.rfind("build/", 0) == 0) {
            command += line;
            if (!command.empty() && command.back() == '\\')
                command.pop_back();
            else
                commands.push_back(command), command.clear();
        } else {
            quoted.push_back(line);
        }
    }
    ASSERT_EQ(commands.size(), 3u);
    for (std::string c : commands) {
        // build/ is the build's folder; the archives go to the scratch folder.
        const bool run = c.rfind("build/zurido-run", 0) == 0;
        c = run ? "'" ZURIDO_RUN_BINARY "'" + c.substr(std::strlen("build/zurido-run"))
                : "'" ZURIDO_MAKE_ARCHIVE "'" + c.substr(std::strlen("build/tools/make_archive"));
        for (const char* archive : {"kestrel.pk3", "kestrel-map.pk3"}) {
            const size_t at = c.find(std::string(" ") + archive);
            if (at != std::string::npos)
                c.replace(at + 1, std::strlen(archive), dir.file(archive));
        }
        const test_support::Program_outcome o = test_support::run_in(dir, "cd '" ZURIDO_SOURCE_DIR "' && " + c);
        ASSERT_EQ(o.code, 0) << c << "\n" << o.err;
        if (run) {
            EXPECT_NE(o.out.find("Run: 2 laps"), std::string::npos) << o.out;
            EXPECT_NE(o.out.find("no wall contact"), std::string::npos) << o.out;
        }
    }
    EXPECT_TRUE(std::ifstream(dir.file("kestrel-map.pk3")).good());
    for (const std::string& q : quoted) {
        bool found = false;
        for (const char* file : {"centre_line.csv", "race_line.csv", "map.yaml"})
            found = found || test_support::read_file(std::string(ZURIDO_SOURCE_DIR "/tracks/kestrel/") + file).find(q + "\n") != std::string::npos;
        EXPECT_TRUE(found) << "quoted but in none of the files: " << q;
    }
}

// A kilometre of circuit, 300 m across and 500 m from the origin at its far end: it laps as a
// small one does, stands on the floor, and the free camera's first view and the fog hold it.
TEST(RealCircuit, AKilometreFarFromTheOrigin)
{
    Scratch_dir dir;
    const std::vector<Centre_point> points = rounded_rectangle(-300, 250, 420, 80, 12, 1.5, 0.5);
    test_support::write_file(dir.file("km.csv"), csv(points));
    const test_support::Program_outcome made = make_archive(dir, "--centre-line km.csv --output km.pk3");
    ASSERT_EQ(made.code, 0) << made.err;
    const nlohmann::json s = drive(dir.file("km.pk3"), dir, 1, 400);
    EXPECT_EQ(s["laps"], 1) << s.dump();
    EXPECT_EQ(s["wall_contact"]["steps"], 0) << s.dump();

    test_support::Null_app sim(dir.file("km.pk3"));
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    const irr::core::aabbox3df walls = app.border_node->getTransformedBoundingBox();
    EXPECT_GT(walls.getExtent().X, 420000 - 1000);
    const irr::core::aabbox3df floor = app.ground_node->getTransformedBoundingBox();
    EXPECT_TRUE(floor.isPointInside({walls.MinEdge.X, 0, walls.MinEdge.Z}) &&
                floor.isPointInside({walls.MaxEdge.X, 0, walls.MaxEdge.Z}));
    app.frame_whole_track();
    const irr::core::vector3df eye = app.maya_camera->getAbsolutePosition();
    for (const irr::core::vector3df& corner : {walls.MinEdge, walls.MaxEdge}) {
        EXPECT_LT(corner.getDistanceFrom(eye), app.maya_camera->getFarValue());
        EXPECT_LE(corner.getDistanceFrom(eye), app.fog_start + 1);
    }
}
