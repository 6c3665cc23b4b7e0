// zurido-plot on runs the runner makes here: pictures of the asked size, walls and the driven
// line where they are on the map, and a clear message for every kind of bad input.
#include "app/runner.h"
#include "base/trace_format.h"
#include "support/archive.h"
#include "support/console_capture.h"
#include "support/scratch.h"
#include "support/window_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

using test_support::Png_image;
using test_support::Scratch_dir;

namespace {

test_support::Program_outcome plot(const Scratch_dir& dir, const std::string& args)
{
    return test_support::run_in(dir, "/usr/bin/python3 '" ZURIDO_SOURCE_DIR "/tools/zurido-plot' " + args);
}

// Two short runs with traces and summaries, made once for the whole suite.
class Plot : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new Scratch_dir();
        for (const char* name : {"a", "b"}) {
            std::filesystem::create_directory(dir_->file(name));
            Srun_options o;
            o.archive = test_support::built_archive();
            o.laps = 2;
            o.step_ms = name[0] == 'a' ? 20 : 33;
            o.telemetry = dir_->file(std::string(name) + "/telemetry_file.csv");
            o.trace = dir_->file(std::string(name) + "/trace.csv");
            o.summary = dir_->file(std::string(name) + "/summary.json");
            test_support::Console_capture console;
            run_headless(o);
            console.take();
        }
        test_support::copy_file(test_support::built_archive(), dir_->file("sim.pk3"));
    }
    static void TearDownTestSuite() { delete dir_; }
    static Scratch_dir* dir_;
};

Scratch_dir* Plot::dir_ = nullptr;

TEST_F(Plot, EachPictureHasTheAskedSize)
{
    const struct {
        const char* args;
        int width, height;
    } cases[] = {
        {"map a b -o map.png --size 800x500", 800, 500},
        {"laps a b -o laps.png --size 640x400", 640, 400},
        {"laps a/telemetry_file.csv -o laps-t.png --size 500x300", 500, 300},
        {"trace a -o trace.png --size 700x700", 700, 700},
        {"trace b/telemetry_file.csv -o trace-t.png", 1000, 640},
    };
    for (const auto& c : cases) {
        const test_support::Program_outcome o = plot(*dir_, c.args);
        ASSERT_EQ(o.code, 0) << c.args << ": " << o.err;
        const std::string name = std::string(c.args).substr(std::string(c.args).find("-o ") + 3);
        const Png_image img(dir_->file(name.substr(0, name.find(' '))));
        ASSERT_TRUE(img.ok()) << c.args;
        EXPECT_EQ(img.width(), c.width) << c.args;
        EXPECT_EQ(img.height(), c.height) << c.args;
    }
    ASSERT_EQ(plot(*dir_, "laps a b -o laps.svg").code, 0);
    EXPECT_NE(test_support::read_file(dir_->file("laps.svg")).find("<svg"), std::string::npos);
}

TEST_F(Plot, MapShowsWallsLineAndHallWhereTheyAre)
{
    ASSERT_EQ(plot(*dir_, "map a -o where.png --size 1000x640 --axes-json axes.json").code, 0);
    const nlohmann::json axes = nlohmann::json::parse(test_support::read_file(dir_->file("axes.json")));
    const Png_image img(dir_->file("where.png"));
    ASSERT_TRUE(img.ok());
    const double x0 = axes["xlim"][0], x1 = axes["xlim"][1], z0 = axes["ylim"][0], z1 = axes["ylim"][1];
    const double left = axes["box"][0], top = axes["box"][1], right = axes["box"][2], bottom = axes["box"][3];
    auto pixel = [&](double x, double z) {
        const int px = static_cast<int>(std::lround(left + (x - x0) / (x1 - x0) * (right - left)));
        const int py = static_cast<int>(std::lround(bottom - (z - z0) / (z1 - z0) * (bottom - top)));
        return img.pixel(px, py) & 0xFFFFFF;
    };
    // The walls of the start straight stand 700 to 760 mm either side of its centre line.
    for (double z : {-5730.0, -4270.0})
        EXPECT_EQ(pixel(5000, z), 0x3B3B3Bu) << z;
    // The hall: inside the inner wall's island, and outside the circuit.
    EXPECT_EQ(pixel(5000, -4000), 0xF4F1EAu);
    EXPECT_EQ(pixel(5000, -6050), 0xF4F1EAu);
    // The driven line, in the speed colours, where the trace says the robot was.
    std::istringstream trace(test_support::read_file(dir_->file("a/trace.csv")));
    std::string line;
    std::getline(trace, line);
    int seen = 0, coloured = 0;
    for (int i = 0; std::getline(trace, line); ++i) {
        if (i % 25 != 10)
            continue;
        std::istringstream fields(line);
        std::string t, x, z;
        std::getline(fields, t, ',');
        std::getline(fields, x, ',');
        std::getline(fields, z, ',');
        const unsigned c = pixel(std::stod(x), std::stod(z));
        const int r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
        ++seen;
        // Not the walls' grey, not the hall, not black or white: a colour of the speed scale.
        coloured += c != 0x3B3B3Bu && c != 0xF4F1EAu && (std::abs(r - g) > 20 || std::abs(g - b) > 20);
    }
    ASSERT_GT(seen, 20);
    EXPECT_GE(coloured, seen * 9 / 10);
}

TEST_F(Plot, BadInputIsNamedWithItsLine)
{
    auto write = [&](const std::string& name, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(dir_->file(name)).parent_path());
        test_support::write_file(dir_->file(name), text);
    };
    const std::string tel = test_support::read_file(dir_->file("a/telemetry_file.csv"));
    const std::string first = tel.substr(0, tel.find('\n') + 1);
    write("empty.csv", "");
    write("cut.csv", first + first.substr(0, 20));
    write("fields.csv", first + "0;10;1.0;\r\n");
    write("nan.csv", first + first + std::string("0;30;x;") + first.substr(first.find(';', 5) + 1));
    write("notrace/trace.csv", "time_ms,x_mm,z_mm\n1,2,3\n");
    write("header.csv", std::string(trace_format::header));
    write("bad.json", "{\"lap_times_s\": [1.5, \"fast\"]}");
    const struct {
        std::string args, message;
    } cases[] = {
        {"laps missing.csv", "zurido-plot: missing.csv: no such file\n"},
        {"laps empty.csv", "zurido-plot: empty.csv: the file is empty\n"},
        {"trace cut.csv", "zurido-plot: cut.csv, line 2: the last line is cut short (no line end)\n"},
        {"trace fields.csv", "zurido-plot: fields.csv, line 2: 3 fields, a telemetry line has 11\n"},
        {"trace nan.csv", "zurido-plot: nan.csv, line 3: field 3 is not a number: 'x'\n"},
        {"trace notrace", "zurido-plot: notrace/trace.csv, line 1: not a trace header (expected time_ms,x_mm,z_mm,...)\n"},
        {"map header.csv", "zurido-plot: header.csv, line 2: a header and no steps\n"},
        {"laps bad.json", "zurido-plot: bad.json, line 1: lap time 2 is not a number\n"},
        {"map a/telemetry_file.csv",
         "zurido-plot: a/telemetry_file.csv: the map needs a trace (zurido-run --trace, or zurido --trace); the "
         "telemetry file has no positions\n"},
        {"map a --archive nowhere.pk3", "zurido-plot: nowhere.pk3: not a resource archive ([Errno 2] No such file or "
                                        "directory: 'nowhere.pk3')\n"},
        // A name that promises another format gets no PNG bytes under it.
        {"laps a -o laps.jpg", "zurido-plot: laps.jpg: a picture is .png or .svg (or say which with --format)\n"},
    };
    for (const auto& c : cases) {
        const test_support::Program_outcome o = plot(*dir_, c.args);
        EXPECT_NE(o.code, 0) << c.args;
        EXPECT_EQ(o.err, c.message) << c.args;
        EXPECT_EQ(o.err.find("Traceback"), std::string::npos) << c.args;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_->file("laps.jpg")));
}

// A run that leaves the track (through a wall, out into the hall) stays on the map; a wide
// picture is filled by the hall, not left empty; runs given as files of the same name are told
// apart; a wall contact of the second run only, the arch and the start of lap 1 are in the
// legend; a trace with CRLF line ends reads as well.
TEST_F(Plot, MapShowsTheWholeRunAndNamesEverything)
{
    std::filesystem::create_directories(dir_->file("out"));
    std::string trace = test_support::read_file(dir_->file("b/trace.csv"));
    // The robot's last steps: through the wall and 10 m out, in contact on the way.
    const std::string last = trace.substr(trace.rfind('\n', trace.size() - 2) + 1);
    std::string gone;
    for (int k = 1; k <= 20; ++k)
        gone += std::to_string(1000000 + k * 10) + "," + std::to_string(9000 + k * 600) + ",-5000,0,1000,0,0,0,0,0,0,0,2," +
                (k < 5 ? "1,0" : "0,") + "\n";
    std::string crlf;
    for (char c : trace + gone) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    test_support::write_file(dir_->file("out/trace.csv"), crlf);
    test_support::copy_file(dir_->file("b/summary.json"), dir_->file("out/summary.json"));
    ASSERT_EQ(plot(*dir_, "map a/trace.csv,a/summary.json out/trace.csv,out/summary.json -o wide.png --size 1600x500 "
                          "--axes-json wide.json").code,
              0)
        << plot(*dir_, "map a/trace.csv out/trace.csv -o wide.png").err;
    const nlohmann::json axes = nlohmann::json::parse(test_support::read_file(dir_->file("wide.json")));
    EXPECT_GE(axes["xlim"][1].get<double>(), 9000 + 20 * 600);
    // The plot area takes most of the picture's width.
    const double box_width = axes["box"][2].get<double>() - axes["box"][0].get<double>();
    EXPECT_GT(box_width, 0.75 * axes["figure"][0].get<double>()) << axes;
    std::vector<std::string> labels = axes["labels"];
    for (const char* want : {"a/trace", "out/trace", "wall contact", "arch (lap gate)", "lap starts", "start"})
        EXPECT_NE(std::find(labels.begin(), labels.end(), want), labels.end()) << want << " in " << axes["labels"];
}

// A race is one run: the map names every robot, laps shows each robot's laps, and the lap
// chart ranks the robots after each lap by when they completed it (an overtake shows).
TEST_F(Plot, RaceMapLapsAndLapChart)
{
    std::filesystem::create_directories(dir_->file("race"));
    Srun_options o;
    o.archive = test_support::built_archive();
    o.laps = 2;
    o.robots = 3;
    o.telemetry = dir_->file("race/telemetry_file.csv");
    o.trace = dir_->file("race/trace.csv");
    o.summary = dir_->file("race/summary.json");
    test_support::Console_capture console;
    run_headless(o);
    console.take();
    ASSERT_EQ(plot(*dir_, "map race -o race-map.png --axes-json race-map.json").code, 0);
    std::vector<std::string> labels = nlohmann::json::parse(test_support::read_file(dir_->file("race-map.json")))["labels"];
    for (const char* want : {"0: Robot 0", "1: Robot 1", "2: Robot 2", "arch (lap gate)"})
        EXPECT_NE(std::find(labels.begin(), labels.end(), want), labels.end()) << want;
    ASSERT_EQ(plot(*dir_, "laps race -o race-laps.png --axes-json race-laps.json").code, 0);
    labels = nlohmann::json::parse(test_support::read_file(dir_->file("race-laps.json")))["labels"].get<std::vector<std::string>>();
    EXPECT_EQ(labels.size(), 3u);
    ASSERT_EQ(plot(*dir_, "trace race --robot 2 -o race-trace.png").code, 0);

    // Two robots by hand: robot 1 completes lap 1 after robot 0, lap 2 before it.
    const std::string header =
        "robot,time_ms,x_mm,z_mm,heading_deg,speed_mm_s,yaw_rate_rad_s,steering,throttle,left_mm,right_mm,front_mm,"
        "top_mm,laps,contact,clearance_mm,robot_contact,robot_clearance_mm,nearest_robot\n";
    auto row = [](int robot, int ms, int laps) {
        return std::to_string(robot) + "," + std::to_string(ms) + ",1,2,0,1000,0,0,0,0,0,0,0," + std::to_string(laps) +
               ",0,,0,,\n";
    };
    std::string t = header;
    const int laps0[] = {0, 1, 1, 1, 2, 2}, laps1[] = {0, 0, 1, 2, 2, 2};
    for (int s = 0; s < 6; ++s)
        t += row(0, 10 * (s + 1), laps0[s]) + row(1, 10 * (s + 1), laps1[s]);
    test_support::write_file(dir_->file("chart.csv"), t);
    ASSERT_EQ(plot(*dir_, "positions chart.csv -o chart.png --axes-json chart.json").code, 0)
        << plot(*dir_, "positions chart.csv").err;
    const nlohmann::json chart = nlohmann::json::parse(test_support::read_file(dir_->file("chart.json")));
    EXPECT_EQ(chart["lines"]["robot 0"], nlohmann::json::parse("[1.0, 2.0]"));
    EXPECT_EQ(chart["lines"]["robot 1"], nlohmann::json::parse("[2.0, 1.0]"));

    // Bad race input is named.
    test_support::write_file(dir_->file("nobody.csv"), header + row(20, 10, 0));
    test_support::write_file(dir_->file("short.csv"), header + "0,10,1\n");
    const struct {
        std::string args, message;
    } cases[] = {
        {"positions a", "zurido-plot: a: positions needs a race's trace (zurido-run --robots N --trace)\n"},
        {"map nobody.csv", "zurido-plot: nobody.csv: robot 20 is not a robot of a race (0 to 15)\n"},
        {"map short.csv", "zurido-plot: short.csv, line 2: 3 fields, a trace line has 19\n"},
        {"trace race --robot 7", "zurido-plot: race: no robot 7 in this race\n"},
        {"trace race --robot 16", "zurido-plot: --robot 16: robots are numbered 0 to 15\n"},
    };
    for (const auto& k : cases) {
        const test_support::Program_outcome out = plot(*dir_, k.args);
        EXPECT_NE(out.code, 0) << k.args;
        EXPECT_EQ(out.err, k.message) << k.args;
    }
}

// The README's pictures are in the tree, and its one command remakes them all.
TEST(ReadmePictures, InTheTreeAndRemadeByTheScript)
{
    const char* const pictures[] = {"map.png",        "laps.png",           "trace.png",  "race-map.png",
                                    "race-positions.png", "bend-paths.png", "kestrel.png", "kestrel-start.png"};
    for (const char* name : pictures)
        EXPECT_TRUE(Png_image(ZURIDO_SOURCE_DIR "/docs/pictures/" + std::string(name)).ok()) << name;
    Scratch_dir dir;
    const std::string run = ZURIDO_RUN_BINARY;
    const std::string command = "ZURIDO_BUILD='" + run.substr(0, run.rfind('/')) + "' '" ZURIDO_SOURCE_DIR
                                "/scripts/pictures' '" + dir.path() + "' >'" + dir.file("out.txt") + "' 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test_support::read_file(dir.file("out.txt"));
    for (const char* name : pictures) {
        const Png_image img(dir.file(name));
        ASSERT_TRUE(img.ok()) << name;
        EXPECT_EQ(img.width(), 900) << name;
    }
}

// The bend picture is seen from above as the window sees the circuit: steering to the right
// turns clockwise on the page, for both cars.
TEST(ReadmePictures, ARightTurnIsClockwiseOnTheBendPicture)
{
    Scratch_dir dir;
    const std::string run = ZURIDO_RUN_BINARY;
    const std::string build = run.substr(0, run.rfind('/'));
    const std::string script = "import csv, io, subprocess, sys\n"
                               "sys.path.insert(0, '" ZURIDO_SOURCE_DIR "/tools')\n"
                               "import bend_paths\n"
                               "rows = csv.DictReader(io.StringIO(subprocess.run(['" + build + "/tools/bend_paths', '"
                               ZURIDO_SOURCE_DIR "/robots'], capture_output=True, text=True, check=True).stdout))\n"
                               "paths = {}\n"
                               "for r in rows:\n"
                               "    paths.setdefault(r['robot'] + ' ' + r['entry_m_s'], []).append(\n"
                               "        bend_paths.on_page(float(r['x_m']), float(r['z_m'])))\n"
                               "for name, p in sorted(paths.items()):\n"
                               "    (a, b), (c, d), (e, f) = p[0], p[60], p[120]\n"
                               "    print(name, 'clockwise' if (c - a) * (f - d) - (d - b) * (e - c) < 0 else 'counter-clockwise',\n"
                               "          'in from the left' if c > a else 'in from the right')\n";
    test_support::write_file(dir.file("turns.py"), script);
    const test_support::Program_outcome out = test_support::run_in(dir, "/usr/bin/python3 turns.py");
    ASSERT_EQ(out.code, 0) << out.err;
    std::istringstream lines(out.out);
    std::string line;
    int paths = 0;
    while (std::getline(lines, line)) {
        ++paths;
        EXPECT_NE(line.find(" clockwise in from the left"), std::string::npos) << line;
    }
    EXPECT_EQ(paths, 12);
    // Its figures at the limit are for sliding cars only; a bad command line runs nothing.
    const struct {
        std::string args;
        int code;
        std::string err;
    } refused[] = {
        {"--limit '" ZURIDO_SOURCE_DIR "/robots/design.robot'", 1,
         "bend_paths: " ZURIDO_SOURCE_DIR "/robots/design.robot: not a sliding car (motion single_track)\n"},
        {"--limit", 2, "usage: bend_paths ROBOTS_DIR\n       bend_paths --limit ROBOT_FILE\n"},
    };
    for (const auto& r : refused) {
        const test_support::Program_outcome o = test_support::run_in(dir, "'" + build + "/tools/bend_paths' " + r.args);
        EXPECT_EQ(o.code, r.code) << r.args;
        EXPECT_EQ(o.err, r.err) << r.args;
        EXPECT_EQ(o.out, "") << r.args;
    }
}

} // namespace

// The trace's columns are those the simulator writes, and a described robot's further sensors
// (a beam, a scan) are read past.
TEST_F(Plot, ReadsTheSimulatorsColumnsAndADescribedRobotsTrace)
{
    const std::string command = "cd '" + dir_->path() +
                                "' && /usr/bin/python3 -c \"from importlib.machinery import SourceFileLoader as L; "
                                "m = L('plot', '" ZURIDO_SOURCE_DIR "/tools/zurido-plot').load_module(); "
                                "print(','.join(m.TRACE_COLUMNS)); print(','.join(m.RACE_COLUMNS)); "
                                "print(','.join(m.SLIDING_COLUMNS)); print(','.join(m.OBSTACLE_COLUMNS))\" > columns.txt";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(test_support::read_file(dir_->file("columns.txt")),
              std::string(trace_format::header) + trace_format::race_header + trace_format::slip_column + "," +
                  trace_format::steer_column + "\n" + trace_format::obstacle_columns[0] + "," +
                  trace_format::obstacle_columns[1] + "," + trace_format::obstacle_columns[2] + "\n");

    std::istringstream in(test_support::read_file(dir_->file("a/trace.csv")));
    std::string line, out;
    for (bool head = true; std::getline(in, line); head = false)
        out += line + (head ? ",side_mm,scan_lidar\n" : ",812.5,1.0 2.0 0.0\n");
    std::filesystem::create_directory(dir_->file("described"));
    test_support::write_file(dir_->file("described/trace.csv"), out);
    // A sliding robot's angles come before its sensors.
    std::istringstream again(test_support::read_file(dir_->file("a/trace.csv")));
    out.clear();
    for (bool head = true; std::getline(again, line); head = false)
        out += line + (head ? ",slip_angle_deg,steer_angle_deg,scan_lidar\n" : ",-3.5,12.25,1.0 2.0 0.0\n");
    std::filesystem::create_directory(dir_->file("sliding"));
    test_support::write_file(dir_->file("sliding/trace.csv"), out);
    for (const char* what : {"trace described/trace.csv", "map described/trace.csv", "trace sliding/trace.csv"}) {
        const test_support::Program_outcome o = plot(*dir_, std::string(what) + " -o described.png");
        EXPECT_EQ(o.code, 0) << what << ": " << o.err;
    }
}

// A real-scale circuit seen around a point: the view is the asked square, and the race line
// is drawn where the archive has it, in its own colour; a bad --around is refused.
TEST_F(Plot, AroundAPointWithTheRaceLine)
{
    const std::string archive = test_support::built_archive();
    const std::string kestrel = archive.substr(0, archive.rfind('/')) + "/tracks/kestrel.pk3";
    std::filesystem::create_directory(dir_->file("k"));
    Srun_options o;
    o.archive = kestrel;
    o.time_s = 5;
    o.telemetry = dir_->file("k/telemetry_file.csv");
    o.trace = dir_->file("k/trace.csv");
    o.summary = dir_->file("k/summary.json");
    {
        test_support::Console_capture console;
        ASSERT_EQ(run_headless(o), RUN_DONE);
    }
    const test_support::Program_outcome out =
        plot(*dir_, "map k --archive '" + kestrel + "' --around 222000,98000,6000 -o k.png --size 800x800 --axes-json k.json");
    ASSERT_EQ(out.code, 0) << out.err;
    const nlohmann::json axes = nlohmann::json::parse(test_support::read_file(dir_->file("k.json")));
    const double x0 = axes["xlim"][0], x1 = axes["xlim"][1], z0 = axes["ylim"][0], z1 = axes["ylim"][1];
    EXPECT_LE(x0, 216000.5);
    EXPECT_GE(x1, 227999.5);
    EXPECT_LE(z0, 92000.5);
    EXPECT_GE(z1, 103999.5);
    EXPECT_LT(x1 - x0, 14000);
    const Png_image img(dir_->file("k.png"));
    ASSERT_TRUE(img.ok());
    const double left = axes["box"][0], top = axes["box"][1], right = axes["box"][2], bottom = axes["box"][3];
    // The race line's points in view: most of them show its colour there (the driven line
    // crosses it here and there).
    std::istringstream race(test_support::read_archive(kestrel).at("race_line.txt"));
    std::string line;
    int seen = 0, magenta = 0;
    while (std::getline(race, line)) {
        double x = 0, z = 0, v = 0;
        if (line[0] == '#' || std::sscanf(line.c_str(), "%lf %lf %lf", &x, &z, &v) != 3 || std::fabs(x - 222000) > 5000 ||
            std::fabs(z - 98000) > 5000)
            continue;
        const int px = static_cast<int>(std::lround(left + (x - x0) / (x1 - x0) * (right - left)));
        const int py = static_cast<int>(std::lround(bottom - (z - z0) / (z1 - z0) * (bottom - top)));
        bool near = false;
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy) {
                const unsigned c = img.pixel(px + dx, py + dy) & 0xFFFFFF;
                const int r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
                near = near || (r > 150 && g < 90 && b > 60 && b < 170);
            }
        ++seen;
        magenta += near;
    }
    ASSERT_GT(seen, 10);
    EXPECT_GE(magenta, seen * 2 / 3) << magenta << " of " << seen;
    const test_support::Program_outcome bad = plot(*dir_, "map k --archive '" + kestrel + "' --around 1,2 -o bad.png");
    EXPECT_EQ(bad.code, 2);
    EXPECT_NE(bad.err.find("--around is X,Z,RADIUS in mm"), std::string::npos) << bad.err;
}
