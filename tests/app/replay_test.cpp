// Replays: the trace read back exactly as written, bad traces refused with their file and
// line, robots placed where their runs had them at any replay time, and the replay's keys.
#include "app/replay.h"
#include "base/trace_format.h"
#include "sim/front_wheel_animator.h"
#include "sim/robot_animator.h"
#include "support/null_app.h"
#include "support/runs.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <unistd.h>
#include <sstream>

using namespace irr;
using test_support::Null_app;
using test_support::Scratch_dir;

namespace {

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A trace line of the design's robot at time `t`, at (x, z) with `heading`, and its laps.
std::string line(unsigned t, double x, double z, double heading, unsigned laps = 0, int contact = 0)
{
    char text[256];
    std::snprintf(text, sizeof text, "%u,%.1f,%.1f,%.3f,1500.0,0.10000,0.250000,0.500000,800.0,900.0,0.0,0.0,%u,%d,\n",
                  t, x, z, heading, laps, contact);
    return text;
}

} // namespace

TEST(TraceReader, BadTracesNameTheFileAndTheLine)
{
    const std::string h = trace_format::header;
    const std::string good = line(10, 1, 2, 3);
    const struct {
        const char* what;
        std::string text;
        const char* message;
    } cases[] = {
        {"empty", "", "t.csv: empty, not a trace"},
        {"not a trace", "a,b,c\n" + good, "t.csv, line 1: not a trace header"},
        {"no steps", h, "t.csv, line 2: a header and no steps"},
        {"cut short", h + good.substr(0, good.size() - 1), "t.csv, line 2: the last line is cut short"},
        {"a field missing", h + "10,1,2\n", "t.csv, line 2: 3 fields, a trace line has 15"},
        {"not a number", h + good + "20,abc" + good.substr(good.find(',', 3)), "t.csv, line 3: x_mm 'abc' is not a number"},
        {"hex", h + "0x10" + good.substr(2), "line 2: time_ms '0x10' is not a number"},
        {"not finite", h + "10,inf" + good.substr(good.find(',', 3)), "line 2: x_mm 'inf' is not a number"},
        {"empty position", h + "10," + good.substr(good.find(',', 3)), "line 2: x_mm is empty"},
        {"steering past full lock", h + "10,1,2,3,0,0,2,0,0,0,0,0,0,0,\n", "line 2: steering '2' is out of range"},
        {"time goes back", h + line(20, 0, 0, 0) + line(10, 0, 0, 0), "line 3: time_ms 10 does not follow 20"},
        {"a step twice", h + line(20, 0, 0, 0) + line(20, 0, 0, 0), "line 3: time_ms 20 does not follow 20"},
        {"laps not whole", h + "10,1,2,3,0,0,0,0,0,0,0,0,1.5,0,\n", "line 2: laps '1.5' is not a whole number"},
        {"contact not 0 or 1", h + "10,1,2,3,0,0,0,0,0,0,0,0,1,7,\n", "line 2: contact '7' is out of range"},
        {"NUL byte", h + std::string("10,1,2,3,0,0,0,0,0,0,0,0,1,0,\0\n", 31), "line 2: a NUL byte"},
        {"robot out of range", std::string(trace_format::race_header) + "300," + good.substr(0, good.size() - 1) + ",0,,\n",
         "line 2: robot '300' is out of range"},
        {"unknown column", h.substr(0, h.size() - 1) + ",colour\n" + good, "line 1: column 'colour' is not a sensor's"},
        {"a kind out of order", h.substr(0, h.size() - 1) + ",scan_s,side_mm\n" + good,
         "line 1: column 'side_mm' is not a sensor's (NAME_mm, then scan_NAME, then odom_NAME)"},
        {"scan shorter", h.substr(0, h.size() - 1) + ",scan_s\n" + good.substr(0, good.size() - 1) + ",1 2 3\n" +
                             line(20, 0, 0, 0).substr(0, good.size() - 1) + ",1 2\n",
         "line 3: scan_s has 2 distances, the first line's had 3"},
        {"huge coordinate", h + "10,1e12" + good.substr(good.find(',', 3)), "line 2: x_mm '1e12' is out of range"},
    };
    for (const auto& c : cases) {
        Strace trace;
        std::string error;
        EXPECT_FALSE(parse_trace(c.text, "t.csv", trace_column_forms(), trace, error)) << c.what;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.what;
    }
}

TEST(TraceReader, ReadsWhatTheRunnerWrote)
{
    Scratch_dir dir;
    // A race of two robots, of which each line is read back as written.
    Srun_options o = test_support::run_options_in(dir, "race");
    o.laps = 1;
    o.robots = 2;
    ASSERT_EQ(test_support::run_in_process(o), 0);
    Strace trace;
    std::string error;
    ASSERT_TRUE(read_trace(o.trace, trace_column_forms(), trace, error)) << error;
    ASSERT_TRUE(trace.race);
    ASSERT_EQ(trace.robots.size(), 2u);
    const nlohmann::json summary = nlohmann::json::parse(read_file(o.summary));
    for (const Strace_robot& r : trace.robots)
        EXPECT_EQ(r.steps.size(), summary["steps"].get<size_t>()) << r.robot;
    EXPECT_EQ(trace.robots[1].robot, 1);
    EXPECT_EQ(trace.robots[0].steps.back().laps, 1u);

    // Windows line ends and a byte order mark read the same.
    std::string text = read_file(o.trace), crlf = "\xEF\xBB\xBF";
    for (char ch : text)
        crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    Strace again;
    ASSERT_TRUE(parse_trace(crlf, "crlf.csv", trace_column_forms(), again, error)) << error;
    EXPECT_EQ(again.robots[1].steps.size(), trace.robots[1].steps.size());
    EXPECT_EQ(again.robots[1].steps.back().x, trace.robots[1].steps.back().x);

    // A described robot's further sensors come back per step.
    const std::string h = trace_format::header;
    const std::string sensors = h.substr(0, h.size() - 1) + ",side_mm,scan_s\n" +
                                line(10, 0, 0, 0).substr(0, line(10, 0, 0, 0).size() - 1) + ",12.5,1 2 3\n";
    Strace described;
    ASSERT_TRUE(parse_trace(sensors, "s.csv", trace_column_forms(), described, error)) << error;
    ASSERT_EQ(described.sensor_count(), 4u);
    EXPECT_EQ(described.robots[0].sensors, (std::vector<float>{12.5f, 1, 2, 3}));

    // A kind the reader is told of has its columns read as its form says.
    std::vector<Strace_column_form> forms = trace_column_forms();
    forms.push_back({"sonar", "echo_", "_cm", true});
    const std::string more = h.substr(0, h.size() - 1) + ",side_mm,scan_s,echo_back_cm\n" +
                             line(10, 0, 0, 0).substr(0, line(10, 0, 0, 0).size() - 1) + ",12.5,1 2,7\n";
    ASSERT_TRUE(parse_trace(more, "m.csv", forms, described, error)) << error;
    ASSERT_EQ(described.sensors.size(), 3u);
    EXPECT_EQ(described.sensors[2].name, "back");
    EXPECT_EQ(forms[described.sensors[2].form].kind, "sonar");
    EXPECT_EQ(described.robots[0].sensors, (std::vector<float>{12.5f, 1, 2, 7}));
}

TEST(Replay, RunsThatCannotBePlayedAreRefused)
{
    Scratch_dir dir;
    const struct {
        std::vector<std::string> runs;
        std::string message;
    } cases[] = {
        {{dir.file("missing.csv")}, dir.file("missing.csv") + ": cannot read"},
        {{dir.path()}, dir.path() + ": no trace.csv in this folder"},
    };
    for (const auto& c : cases) {
        Creplay replay;
        std::string error;
        EXPECT_FALSE(replay.load(c.runs, error));
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
    }
}

TEST(Replay, PlacesTheRobotsWhereTheirRunsHadThemAndKeysMoveTheClock)
{
    Null_app n;
    ASSERT_TRUE(n.started());
    Capp& app = n.app();
    const f32 x0 = app.robot.start.position.X, z0 = app.robot.start.position.Z, h0 = app.robot.start.rotation_y;
    // Robot 0 moves 10 mm a step along x; a second run's robot stands 400 mm aside.
    std::string a = trace_format::header, b = trace_format::header;
    for (unsigned k = 0; k < 5; ++k) {
        a += line(10 + 10 * k, x0 - 10.0 * k, z0, h0 + k, 0, k == 3);
        b += line(10 + 10 * k, x0, z0 + 400, h0);
    }
    write_file(n.dir().file("a.csv"), a);
    write_file(n.dir().file("b.csv"), b);
    Creplay replay;
    std::string error, warnings;
    ASSERT_TRUE(replay.load({n.dir().file("a.csv"), n.dir().file("b.csv")}, error)) << error;
    replay.attach(app, warnings);
    EXPECT_EQ(warnings, "");
    ASSERT_EQ(replay.size(), 2);
    EXPECT_EQ(replay.robot(0).robot, &app.robot); // robot 0 is the window's own
    EXPECT_EQ(replay.robot(1).name, "b");

    // Between two recorded steps: halfway in place and heading.
    replay.seek(25);
    replay.place();
    const core::vector3df p = app.robot.robot_node->getAbsolutePosition();
    EXPECT_NEAR(p.X, x0 - 15, 0.05);
    EXPECT_NEAR(p.Z, z0, 0.05);
    EXPECT_NEAR(app.robot.robot_node->getRotation().Y, h0 + 1.5f, 1e-3);
    EXPECT_NEAR(replay.robot(1).robot->robot_node->getAbsolutePosition().Z, z0 + 400, 0.05);
    EXPECT_FLOAT_EQ(app.robot.robot_animator->speed, 1500);
    EXPECT_FLOAT_EQ(app.robot.front_wheel_animator_1->steering, 0.25f);

    // The keys: a step forward and back, home, speed limits, the next contact.
    struct {
        EKEY_CODE key;
        double time;
    } const keys[] = {{KEY_RIGHT, 30}, {KEY_RIGHT, 40}, {KEY_LEFT, 30}, {KEY_HOME, 10}, {KEY_KEY_N, 40}, {KEY_RIGHT, 50},
                      {KEY_RIGHT, 50}};
    for (const auto& k : keys) {
        EXPECT_TRUE(replay.key(k.key));
        EXPECT_DOUBLE_EQ(replay.time(), k.time) << k.key;
        EXPECT_TRUE(replay.paused());
    }
    double at = 0;
    EXPECT_FALSE(replay.next_contact(at));
    for (int i = 0; i < 20; ++i)
        replay.key(KEY_PLUS);
    EXPECT_EQ(replay.speed(), 64);
    for (int i = 0; i < 20; ++i)
        replay.key(KEY_MINUS);
    EXPECT_EQ(replay.speed(), 0.125);
    EXPECT_FALSE(replay.key(KEY_F3));
    // Through the window's keys: F3 drives nothing in a replay, F11 rides on the next robot.
    app.replay = &replay;
    n.press(KEY_F3);
    EXPECT_FALSE(app.robot.autopilot_enabled);
    n.press(KEY_F11);
    n.press(KEY_F11);
    EXPECT_EQ(app.onboard_robot, 1);
    n.press(KEY_F11);
    EXPECT_EQ(app.onboard_robot, 0);
    app.replay = nullptr;

    // Playing: the clock follows real time times the speed, and stops at the end.
    replay.key(KEY_HOME);
    replay.key(KEY_PLUS);
    replay.key(KEY_PLUS);
    replay.key(KEY_PLUS); // x1
    replay.key(KEY_SPACE);
    replay.frame(1000);
    replay.frame(1012);
    EXPECT_DOUBLE_EQ(replay.time(), 22);
    replay.frame(2000);
    EXPECT_DOUBLE_EQ(replay.time(), 50);
    EXPECT_TRUE(replay.paused());
    EXPECT_EQ(replay.status_line(), L"Replay 0.05 s / 0.05 s  x1  paused");
    replay.seek(40);
    EXPECT_EQ(replay.status_line(), L"Replay 0.04 s / 0.05 s  x1  paused  wall contact");
    replay.seek(50);
    // Played to the end, Space plays it again from the start.
    replay.key(KEY_SPACE);
    EXPECT_FALSE(replay.paused());
    EXPECT_DOUBLE_EQ(replay.time(), 10);
}

namespace {

// `trace` played on `n`'s circuit; what it says of the run goes to `warnings`.
::testing::AssertionResult play(Creplay& replay, Null_app& n, const std::string& trace, std::string& warnings)
{
    if (!n.started())
        return ::testing::AssertionFailure() << "the application did not start";
    std::string error;
    if (!replay.load({trace}, error))
        return ::testing::AssertionFailure() << error;
    replay.attach(n.app(), warnings);
    return ::testing::AssertionSuccess();
}

} // namespace

TEST(Replay, LapTimesAreTheRunsAndAStrangeCircuitIsSaid)
{
    Scratch_dir dir;
    Srun_options o = test_support::run_options_in(dir, "run");
    o.laps = 2;
    ASSERT_EQ(test_support::run_in_process(o), 0);
    const nlohmann::json summary = nlohmann::json::parse(read_file(o.summary));

    Null_app n;
    Creplay replay;
    std::string warnings;
    ASSERT_TRUE(play(replay, n, o.trace, warnings));
    EXPECT_EQ(warnings, "");
    const auto& laps = summary["lap_times_s"];
    ASSERT_EQ(replay.robot(0).lap_s.size(), laps.size());
    for (size_t k = 0; k < laps.size(); ++k)
        EXPECT_NEAR(replay.robot(0).lap_s[k], laps[k].get<double>(), 1e-3) << k;
    replay.seek(replay.end_ms());
    replay.place();
    EXPECT_EQ(n.app().robot.lap_times.size(), laps.size());

    // What shown on this circuit with the design's robot, a trace says (and it plays anyway).
    auto said = [&](const std::string& name, const std::string& trace) {
        write_file(dir.file(name + ".csv"), trace);
        Creplay other;
        std::string why, out;
        EXPECT_TRUE(other.load({dir.file(name + ".csv")}, why)) << why;
        other.attach(n.app(), out);
        return out;
    };
    // The same run 5 m away from this circuit's start.
    EXPECT_EQ(said("moved", trace_format::header + line(10, n.app().robot.start.position.X + 5000, n.app().robot.start.position.Z, 0)),
              "Replay: moved does not look like a run on sim.pk3's circuit (its start is 5000 mm from this "
              "circuit's); it plays anyway.\n");

    // A scanner car's run: said, with what to do.
    std::string scanned = trace_format::header;
    scanned.insert(scanned.size() - 1, ",scan_scan");
    scanned += line(10, n.app().robot.start.position.X, n.app().robot.start.position.Z, 0);
    scanned.insert(scanned.size() - 1, ",1 2 3");
    EXPECT_EQ(said("scanned", scanned),
              "Replay: scanned recorded sensors this robot does not have (scan); give the run's robot with --robot.\n");
}

// The program itself: a run that cannot be played stops it before any window (there is no
// display here), with the file and the line; what would drive a run does not go with a replay.
TEST(Replay, TheProgramRefusesBeforeTheWindowOpens)
{
    Scratch_dir dir;
    write_file(dir.file("short.csv"), std::string(trace_format::header) + "10,1,2\n");
    std::string many = trace_format::race_header;
    for (int r = 0; r < 65; ++r)
        many += std::to_string(r) + "," + line(10, 0, 0, 0).substr(0, line(10, 0, 0, 0).size() - 1) + ",0,,\n";
    write_file(dir.file("many.csv"), many);
    const struct {
        std::string args;
        int code;
        std::string err;
    } cases[] = {
        {"--replay missing.csv", 1, "zurido: missing.csv: cannot read (No such file or directory)\n"},
        {"--replay short.csv", 1, "zurido: short.csv, line 2: 3 fields, a trace line has 15\n"},
        {"--replay .", 1, "zurido: .: no trace.csv in this folder\n"},
        {"--replay many.csv", 1, "zurido: 65 robots in these runs; a replay shows at most 64\n"},
        {"--replay short.csv --robots 2", 2, "zurido: --replay plays recorded runs: --robots does not go with it\n"},
        {"--replay short.csv --trace t.csv", 2, "zurido: --replay plays recorded runs: --trace does not go with it\n"},
        {"short.csv", 2, "zurido: unexpected argument 'short.csv' (see --help)\n"},
    };
    for (const auto& c : cases) {
        const test_support::Program_outcome o = test_support::run_in(dir, "env -u DISPLAY '" ZURIDO_BINARY "' " + c.args);
        EXPECT_EQ(o.code, c.code) << c.args;
        EXPECT_EQ(o.err, c.err) << c.args;
        EXPECT_EQ(o.out, "") << c.args;
    }
    EXPECT_NE(access(dir.file("telemetry_file.csv").c_str(), F_OK), 0);
}

// A race played again ranks its robots as the race did: the same order, gaps and best laps
// (one set of rules for both).
TEST(Replay, RaceStandingsAreTheRacesOwn)
{
    Scratch_dir dir;
    Srun_options o = test_support::run_options_in(dir, "race");
    o.robots = 3;
    o.laps = 1;
    ASSERT_EQ(test_support::run_in_process(o), 0);
    const nlohmann::json summary = nlohmann::json::parse(read_file(o.summary));

    Null_app n;
    Creplay replay;
    std::string warnings;
    ASSERT_TRUE(play(replay, n, o.trace, warnings));
    replay.seek(replay.end_ms());
    const std::vector<int> order = replay.standings();
    EXPECT_EQ(nlohmann::json(order), summary["standings"]);
    for (int i = 0; i < replay.size(); ++i) {
        const nlohmann::json& r = summary["robots"][i];
        const Creplay::Sreplayed& p = replay.robot(i);
        EXPECT_EQ(race_gap(replay.standing(i), replay.standing(order.front()), i == order.front()), r["gap"]) << i;
        EXPECT_NEAR(best_of(p.lap_s.data(), p.lap_s.size(), replay.laps_now(i)), r["best_lap_s"].get<double>(), 1e-3) << i;
    }
}
