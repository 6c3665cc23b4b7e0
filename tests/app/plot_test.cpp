// zurido-plot on runs the runner makes here: pictures of the asked size, walls and the driven
// line where they are on the map, and a clear message for every kind of bad input.
#include "app/runner.h"
#include "support/scratch.h"
#include "support/window_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

using test_support::Png_image;
using test_support::Scratch_dir;

namespace {

struct Outcome {
    int code;
    std::string err;
};

Outcome plot(const Scratch_dir& dir, const std::string& args)
{
    const std::string command = "cd '" + dir.path() + "' && /usr/bin/python3 '" ZURIDO_SOURCE_DIR
                                "/tools/zurido-plot' " + args + " >out.txt 2>err.txt";
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test_support::read_file(dir.file("err.txt"))};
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
            ::testing::internal::CaptureStdout();
            run_headless(o);
            ::testing::internal::GetCapturedStdout();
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
        const Outcome o = plot(*dir_, c.args);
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
        {"laps bad.json", "zurido-plot: bad.json, line 1: lap time 2 is not a number\n"},
        {"map a/telemetry_file.csv",
         "zurido-plot: a/telemetry_file.csv: the map needs a trace (zurido-run --trace, or zurido --trace); the "
         "telemetry file has no positions\n"},
        {"map a --archive nowhere.pk3", "zurido-plot: nowhere.pk3: not a resource archive ([Errno 2] No such file or "
                                        "directory: 'nowhere.pk3')\n"},
    };
    for (const auto& c : cases) {
        const Outcome o = plot(*dir_, c.args);
        EXPECT_NE(o.code, 0) << c.args;
        EXPECT_EQ(o.err, c.message) << c.args;
        EXPECT_EQ(o.err.find("Traceback"), std::string::npos) << c.args;
    }
}

} // namespace
