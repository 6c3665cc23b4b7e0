// The runner without a window: the same simulation as the frame loop, its options, its files
// and its exit codes.
#include "app/runner.h"
#include "base/trace_reader.h"
#include "sim/sensor.h"
#include "sim/lidar_animator.h"
#include "support/console_capture.h"
#include "support/archive.h"
#include "support/null_app.h"
#include "support/runs.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <sys/wait.h>

using namespace irr;
using test_support::Null_app;
using test_support::Scratch_dir;

namespace {

using test_support::run_in_process;

// Options with their output files in the scratch directory. Each test then sets only the fields it
// is about and reads the results back through o.telemetry, o.trace and o.summary.
Srun_options options_in(const Scratch_dir& dir, const std::string& name)
{
    return test_support::run_options_in(dir, name);
}

// One row of the table at the end of the suite. The step is in milliseconds and the robot is a
// bare name: the test adds the folder and the .robot ending itself.
struct Frame_loop_case {
    u32 step;
    const char* robot; ///< in robots/; empty: the design's
};

// Its name in the test list, the same in every build.
void PrintTo(const Frame_loop_case& c, std::ostream* os)
{
    *os << (*c.robot ? c.robot : "design") << "_" << c.step << "ms";
}

// The fixture holds nothing of its own. It exists so that TEST_P has a class that carries the
// case, which the body reads with GetParam().
class Same_as_frame_loop : public ::testing::TestWithParam<Frame_loop_case> {};

// The frame loop on the null driver, F3 at time 0, stepped by fixed frames, writes the very
// bytes the runner writes for the same step and time; the sliding car too, whose wheels and
// motion the window's own animation pass moves.
TEST_P(Same_as_frame_loop, TelemetryByteForByte)
{
    const u32 step = GetParam().step;
    const std::string robot = *GetParam().robot ? std::string(ZURIDO_SOURCE_DIR "/robots/") + GetParam().robot + ".robot" : "";
    const u32 steps = 20000 / step; // 20 s: a few laps
    std::string frames;
    {
        Null_app sim(test_support::built_archive(), nullptr, robot);
        ASSERT_TRUE(sim.started());
        sim.press(KEY_F3);
        test_support::Console_capture console;
        for (u32 i = 0; i < steps; ++i)
            ASSERT_TRUE(sim.frame(step));
        console.take();
        if (robot.empty()) {
            ASSERT_GE(sim.app().robot.lap_count, 2u);
        }
        sim.shutdown();
        frames = test_support::read_file(sim.dir().file("telemetry_file.csv"));
    }
    Scratch_dir dir;
    Srun_options o = options_in(dir, "run");
    o.step_ms = step;
    o.robot = robot;
    o.laps = 1000;
    o.time_s = steps * step / 1000.0;
    std::string console;
    ASSERT_EQ(run_in_process(o, &console), RUN_DONE) << console;
    const std::string run = test_support::read_file(o.telemetry);
    EXPECT_EQ(std::count(run.begin(), run.end(), '\n'), static_cast<long>(steps));
    EXPECT_TRUE(run == frames) << "the runner's telemetry differs from the frame loop's";
}

// 10 ms divides the 20 s evenly and 33 ms does not, so both kinds of step are covered. The third
// case repeats the 10 ms step with a robot read from a file.
INSTANTIATE_TEST_SUITE_P(Steps, Same_as_frame_loop,
                         ::testing::Values(Frame_loop_case{10, ""}, Frame_loop_case{33, ""},
                                           Frame_loop_case{10, "tenth"}));

// The summary without its wall-clock fields, as text.
std::string comparable(const std::string& summary_text)
{
    // ordered_json keeps the fields in the order they were written, so the dumped text also
    // differs if two summaries hold the same values in another order.
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(summary_text);
    j.erase("wall_clock_s");
    j.erase("real_time_factor");
    // The output paths contain the name of the run, so they differ between two runs that are
    // otherwise the same.
    j["options"].erase("telemetry");
    j["options"].erase("trace");
    j["options"].erase("summary");
    return j.dump();
}

TEST(Runner, RunsAreReproducibleAndSeedsChangeTheNoise)
{
    Scratch_dir dir;
    // Returns the telemetry, the trace and the reduced summary, in that order; the checks below
    // use index 0 for the telemetry. EXPECT_EQ is used because an ASSERT returns without a value,
    // which does not compile in a lambda that returns one.
    auto run = [&](const std::string& name, bool seeded, std::uint64_t seed) {
        Srun_options o = options_in(dir, name);
        o.laps = 2;
        // Whether a seed is given is a separate flag, so a seed of 0 can be told apart from no
        // seed at all.
        o.seeded = seeded;
        o.seed = seed;
        EXPECT_EQ(run_in_process(o), RUN_DONE);
        return std::vector<std::string>{test_support::read_file(o.telemetry), test_support::read_file(o.trace),
                                        comparable(test_support::read_file(o.summary))};
    };
    const auto a = run("a", false, 0), b = run("b", false, 0);
    // Comparing the vectors compares all three texts at once, so a difference in the trace or the
    // summary fails here too.
    EXPECT_TRUE(a == b) << "two runs with the same options differ";
    const auto s1 = run("s1", true, 7), s2 = run("s2", true, 7), s3 = run("s3", true, 8);
    EXPECT_TRUE(s1 == s2) << "the same seed gave different runs";
    // Seed 8 must change the telemetry against seed 7, and a seeded run must differ from an
    // unseeded one. Without these two checks a seed that was read and then ignored would pass the
    // equality above.
    EXPECT_NE(s1[0], s3[0]);
    EXPECT_NE(s1[0], a[0]);
    // The lidars' streams differ from each other under a seed.
    std::set<std::uint32_t> states;
    // Four lidar indices under one seed. The set drops duplicates, so a size of 4 means that no
    // two lidars start from the same state.
    for (unsigned i = 0; i < 4; ++i)
        states.insert(lidar_seed_state(7, i));
    EXPECT_EQ(states.size(), 4u);
    // The state must lie from 1 to 2^31 - 2, so neither 0 nor 2^31 - 1 may come out of the
    // seeding.
    for (std::uint32_t s : states)
        EXPECT_TRUE(s >= 1 && s <= 2147483646u);
}

// What a short run must produce, pinned: a change that alters the simulation (or a compiler
// that computes it differently) shows here, with the new values to pin if it was meant.
TEST(Runner, PinnedRunsProduceThePinnedBytes)
{
    struct Pin {
        unsigned step_ms;
        bool seeded;
        std::uint64_t seed;
        const char* telemetry;
        const char* trace;
        const char* robot; ///< in robots/; empty: the design's
    } pins[] = {
        {10, false, 0, "a4e9752200881830", "6d63ee7a557e7aa8", ""},
        {33, true, 3, "e9f84427ad5edb22", "1a116f288b01fb03", ""},
        // The scanner's beams, which take a path of their own where the machine has SSE2.
        {10, true, 1, "8cef737cbc58191d", "c542d3f5048ea137", "scanner"},
    };
    for (const Pin& p : pins) {
        SCOPED_TRACE(*p.robot ? p.robot : "design");
        Scratch_dir dir;
        Srun_options o = options_in(dir, "pinned");
        // Long enough to drive along walls: the clearance readings are pinned too.
        o.time_s = 12;
        o.step_ms = p.step_ms;
        o.seeded = p.seeded;
        o.seed = p.seed;
        if (*p.robot)
            o.robot = std::string(ZURIDO_SOURCE_DIR "/robots/") + p.robot + ".robot";
        ASSERT_EQ(run_in_process(o), RUN_DONE);
        const nlohmann::json j = nlohmann::json::parse(test_support::read_file(o.summary));
        EXPECT_EQ(j["telemetry_hash"], p.telemetry) << "step " << p.step_ms << ": the run changed; new telemetry hash "
                                                    << j["telemetry_hash"];
        EXPECT_EQ(j["trace_hash"], p.trace) << "step " << p.step_ms << ": the run changed; new trace hash " << j["trace_hash"];
        // The hash is the file's own.
        bool ok = false;
        char hex[20];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a64_file(o.telemetry, ok)));
        EXPECT_TRUE(ok);
        EXPECT_EQ(j["telemetry_hash"], hex);
    }
}

TEST(Runner, SummaryAndTraceDescribeTheRun)
{
    Scratch_dir dir;
    Srun_options o = options_in(dir, "run");
    // Three laps at 20 ms, neither of them a default, so the summary has to report the options of
    // this run to pass.
    o.laps = 3;
    o.step_ms = 20;
    std::string console;
    ASSERT_EQ(run_in_process(o, &console), RUN_DONE);

    const nlohmann::json j = nlohmann::json::parse(test_support::read_file(o.summary));
    EXPECT_EQ(j["stop_reason"], "laps");
    EXPECT_EQ(j["laps"], 3);
    ASSERT_EQ(j["lap_times_s"].size(), 3u);
    // Starts above any real lap time, so the first lap replaces it. The best lap is worked out
    // again from the list and must equal the summary's own field.
    double best = 1e9;
    for (const auto& t : j["lap_times_s"])
        best = std::min(best, t.get<double>());
    EXPECT_DOUBLE_EQ(j["best_lap_s"].get<double>(), best);
    const unsigned steps = j["steps"];
    // Simulated time is the step count times the step, with no rounding to a lap or a second: 1000
    // steps of 20 ms would be 20 s.
    EXPECT_DOUBLE_EQ(j["simulated_time_s"].get<double>(), steps * 0.02);
    EXPECT_EQ(j["wall_contact"]["steps"], 0);
    // A run that never touches a wall has no first contact time, and the summary says so with
    // null. A 0 would read as contact at the start.
    EXPECT_TRUE(j["wall_contact"]["first_time_s"].is_null());
    EXPECT_GT(j["min_clearance_mm"].get<double>(), 0);
    EXPECT_GT(j["real_time_factor"].get<double>(), 0);
    EXPECT_EQ(j["options"]["step_ms"], 20);
    EXPECT_FALSE(j["version"].get<std::string>().empty());

    // Console: start-up lines, three lap lines, one closing line.
    EXPECT_EQ(console.find("load pak ... [OK]\n"), 0u) << console;
    // The leading newline makes sure that #3 opens a line of its own, which is the line of the
    // third lap.
    EXPECT_NE(console.find("\n#3 "), std::string::npos) << console;
    EXPECT_NE(console.find("\nRun: 3 laps, best "), std::string::npos) << console;

    // Trace: header and one line per step with 15 fields; laps and time agree with the summary.
    std::istringstream trace(test_support::read_file(o.trace));
    std::string line;
    std::getline(trace, line);
    EXPECT_EQ(line, "time_ms,x_mm,z_mm,heading_deg,speed_mm_s,yaw_rate_rad_s,steering,throttle,left_mm,right_mm,"
                    "front_mm,top_mm,laps,contact,clearance_mm");
    unsigned count = 0;
    std::string last;
    while (std::getline(trace, line)) {
        ++count;
        // 14 commas separate the 15 fields the header names. A row with a missing or extra value
        // stops the test here and shows the line.
        ASSERT_EQ(std::count(line.begin(), line.end(), ','), 14) << line;
        last = line;
    }
    EXPECT_EQ(count, steps);
    // The first field is the time in milliseconds. The last row carries the time at the end of its
    // step, so 500 steps would end at 10000 and not at 9980.
    EXPECT_EQ(last.substr(0, last.find(',')), std::to_string(steps * 20));
}

TEST(RunnerOptions, ValuesAndRefusals)
{
    // Turns a list of strings into the argc and argv a main function gets. The list is taken by
    // value because the parser receives writable char pointers into these strings, which must live
    // until it returns.
    auto parse = [](std::vector<std::string> args, Srun_options& o, std::string& error) {
        args.insert(args.begin(), "zurido-run");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        // argv ends with a null pointer, as for a real program. It is not part of argc, which is
        // taken from the number of strings.
        argv.push_back(nullptr);
        return parse_run_options(static_cast<int>(args.size()), argv.data(), o, error);
    };
    Srun_options o;
    std::string error;
    // Mixes both ways to write a value, --step 33 and --laps=2. The seed is 2^64 - 1, the largest
    // that fits; the refusals below try the next number up.
    ASSERT_TRUE(parse({"--step", "33", "--laps=2", "--time", "12.5", "--seed", "18446744073709551615", "--archive",
                       "a.pk3", "--telemetry", "t.csv", "--trace", "tr.csv", "--summary", "s.json",
                       "--stop-on-contact"},
                      o, error))
        << error;
    EXPECT_EQ(o.step_ms, 33u);
    EXPECT_EQ(o.laps, 2u);
    EXPECT_DOUBLE_EQ(o.time_s, 12.5);
    EXPECT_TRUE(o.seeded);
    EXPECT_EQ(o.seed, 18446744073709551615ull);
    EXPECT_EQ(o.archive, "a.pk3");
    EXPECT_TRUE(o.stop_on_contact);
    ASSERT_TRUE(parse({"--robots", "16", "--pilot", "listen", "--pilots", "16"}, o, error)) << error;
    EXPECT_EQ(o.robots, 16u);
    EXPECT_EQ(o.pilots, 16u);
    ASSERT_TRUE(parse({"--robots", "256", "--apart"}, o, error)) << error;
    EXPECT_TRUE(o.apart);
    Srun_options quiet;
    ASSERT_TRUE(parse({"--no-telemetry"}, quiet, error)) << error;
    EXPECT_EQ(quiet.telemetry, "");

    // The address comes before --pilot here, yet an address without --pilot is refused below. The
    // parser can therefore judge the pair only after it has read all the arguments. The text is
    // kept as typed, brackets included.
    for (const char* address : {"localhost", "::1", "[::1]", "0.0.0.0", "127.0.0.1"}) {
        Srun_options linked;
        EXPECT_TRUE(parse({"--pilot-address", address, "--pilot", "listen:0"}, linked, error)) << address << ": " << error;
        EXPECT_EQ(linked.pilot_address, address);
    }

    // These are the values before any parsing. Several program tests below depend on them, such as
    // the archive name sim.pk3 and the 10 ms step.
    const Srun_options defaults;
    EXPECT_EQ(defaults.step_ms, 10u);
    EXPECT_EQ(defaults.laps, 5u);
    EXPECT_DOUBLE_EQ(defaults.time_s, 120);
    EXPECT_EQ(defaults.archive, "sim.pk3");
    EXPECT_EQ(defaults.telemetry, "telemetry_file.csv");

    // Arguments that must be refused, and the text the message must contain, so that the user
    // learns which option was wrong. Many rows sit just outside a limit: 0 and 101 for the step,
    // 17 robots in a race, 257 with --apart.
    struct Refusal {
        std::vector<std::string> args;
        const char* names;
    } refusals[] = {
        {{"--step", "0"}, "--step"},           {{"--step", "101"}, "--step"},
        {{"--step", "10ms"}, "--step"},        {{"--step", "-5"}, "--step"},
        {{"--step"}, "--step"},                {{"--laps", "0"}, "--laps"},
        {{"--laps", "1e3"}, "--laps"},         {{"--time", "0"}, "--time"},
        {{"--time", "nan"}, "--time"},         {{"--time", "inf"}, "--time"},
        {{"--time", "1e300"}, "--time"},       {{"--time", ""}, "--time"},
        {{"--seed", "-1"}, "--seed"},          {{"--seed", "18446744073709551616"}, "--seed"},
        {{"--trace", ""}, "--trace"},          {{"--frobnicate"}, "--frobnicate"},
        {{"extra"}, "extra"},
        {{"--pilot", "listen", "--pilot-address", "999.1.1.1"}, "--pilot-address"},
        {{"--pilot", "listen", "--pilot-address", "example.org"}, "--pilot-address"},
        {{"--pilot", "listen", "--pilot-address", ""}, "--pilot-address"},
        {{"--pilot-address", "127.0.0.1"}, "--pilot-address"}, // without --pilot it would do nothing
        {{"--pilot-timeout", "3"}, "--pilot-timeout"},
        {{"--pilot-wait", "3"}, "--pilot-wait"},
        {{"--robots", "0"}, "--robots"},       {{"--robots", "17"}, "--robots"},
        {{"--robots", "two"}, "--robots"},      {{"--robots", "257", "--apart"}, "--robots"},
        {{"--pilots", "1"}, "--pilots"}, // without --pilot
        {{"--pilot", "listen", "--robots", "2", "--pilots", "3"}, "--pilots"},
        {{"--pilot", "listen", "--pilots", "0"}, "--pilots"},
        {{"--telemetry", "t.csv", "--no-telemetry"}, "--no-telemetry"},
    };
    for (const Refusal& r : refusals) {
        Srun_options fresh;
        std::string message;
        EXPECT_FALSE(parse(r.args, fresh, message)) << r.args[0];
        EXPECT_NE(message.find(r.names), std::string::npos) << message;
        // The message is one line without its line end. The program adds its own name in front and
        // the newline behind, as the exit code test shows.
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
    // Every refused count names the range a race takes, whatever was wrong with it.
    for (const char* count : {"0", "-1", "abc", "2.5", "17", "300"}) {
        Srun_options fresh;
        std::string message;
        EXPECT_FALSE(parse({"--robots", count}, fresh, message));
        EXPECT_EQ(message, std::string("--robots must be a whole number from 1 to 16 (256 with --apart), not '") + count + "'");
    }
}

// The window's own options, read by the same parser: values, and refusals naming the option.
TEST(WindowOptions, ValuesAndRefusals)
{
    auto parse = [](std::vector<std::string> args, Swindow_options& o, std::string& error) {
        args.insert(args.begin(), "zurido");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        return parse_window_options(static_cast<int>(args.size()), argv.data(), o, error);
    };
    Swindow_options o;
    std::string error;
    // No arguments at all leaves argc at 1, just the program name, and must succeed with the
    // defaults.
    ASSERT_TRUE(parse({}, o, error)) << error;
    EXPECT_EQ(o.archive, "sim.pk3");
    EXPECT_EQ(o.telemetry, "telemetry_file.csv");
    // -1 and 0 lie outside what the two options accept, 1 to 65535 and 1 to 100, so they can stand
    // for an option that was not given.
    EXPECT_EQ(o.autopilot_port, -1);
    EXPECT_EQ(o.frame_step_ms, 0u);
    // --help and --version are only recorded as flags: parsing goes on past them, and the other
    // options still get their values.
    ASSERT_TRUE(parse({"--archive", "tracks/chicane.pk3", "--telemetry=t.csv", "--autopilot-port", "5555",
                       "--frame-step", "10", "--trace", "tr.csv", "--help", "--version"},
                      o, error))
        << error;
    EXPECT_EQ(o.archive, "tracks/chicane.pk3");
    EXPECT_EQ(o.telemetry, "t.csv");
    EXPECT_EQ(o.autopilot_port, 5555);
    EXPECT_EQ(o.frame_step_ms, 10u);
    EXPECT_EQ(o.trace, "tr.csv");
    EXPECT_TRUE(o.help && o.version);
    // Unlike the runner's table, this one holds the whole message, so a change of wording has to
    // be made here too.
    struct Refusal {
        std::vector<std::string> args;
        const char* said;
    } refusals[] = {
        {{"--autopilot-port", "70000"}, "--autopilot-port must be a port from 1 to 65535, not '70000'"},
        {{"--autopilot-port", "0"}, "--autopilot-port must be a port from 1 to 65535, not '0'"},
        {{"--frame-step=0"}, "--frame-step must be a whole number of milliseconds from 1 to 100, not '0'"},
        {{"--archive", ""}, "--archive needs a file name"},
        {{"--telemetry"}, "--telemetry needs a value"},
        {{"--arhcive", "x.pk3"}, "unknown option '--arhcive' (see --help)"},
        {{"x.pk3"}, "unexpected argument 'x.pk3' (see --help)"},
        {{"--step", "10"}, "unknown option '--step' (see --help)"}, // the runner's, not the window's
        {{"--robots", "0"}, "--robots must be a whole number from 1 to 16, not '0'"},
        {{"--robots", "17"}, "--robots must be a whole number from 1 to 16, not '17'"},
    };
    for (const Refusal& r : refusals) {
        Swindow_options fresh;
        std::string message;
        EXPECT_FALSE(parse(r.args, fresh, message)) << r.args[0];
        EXPECT_EQ(message, r.said);
    }
}

// The program itself: exit codes and what it leaves behind.
using Outcome = test_support::Program_outcome;

// Runs the built runner with dir as its working directory, so relative names in args refer to
// files there. The args go to the shell as they are; a path that may contain spaces has to bring
// its own quotes.
Outcome run_program(const Scratch_dir& dir, const std::string& args)
{
    return test_support::run_in(dir, "'" ZURIDO_RUN_BINARY "' " + args);
}

TEST(RunnerProgram, ExitCodes)
{
    Scratch_dir dir;
    // A wrong argument gives exit code 2 and one line on the error stream. Standard output stays
    // empty, so a script reading it never sees half a result.
    const Outcome bad = run_program(dir, "--step 0");
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(bad.err, "zurido-run: --step must be a whole number of milliseconds from 1 to 100, not '0'\n");
    EXPECT_EQ(bad.out, "");
    EXPECT_FALSE(std::filesystem::exists(dir.file("telemetry_file.csv"))) << "nothing is run on a bad argument";

    const Outcome help = run_program(dir, "--help");
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("--stop-on-contact"), std::string::npos);

    // The scratch directory has no sim.pk3 yet, so start-up fails with code 1. The summary is
    // still written, with the reason and the exit code, so a batch can tell this from a run that
    // never happened.
    const Outcome missing = run_program(dir, "--laps 1 --summary s.json");
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.out, "load pak ...Init failed!\n\n");
    const nlohmann::json failed = nlohmann::json::parse(test_support::read_file(dir.file("s.json")));
    EXPECT_EQ(failed["stop_reason"], "start failed");
    EXPECT_EQ(failed["exit_code"], 1);
    EXPECT_TRUE(failed["telemetry_hash"].is_null());

    // A wall standing where the robot starts: contact at the first step.
    std::map<std::string, std::string> entries = test_support::read_archive(test_support::built_archive());
    // Replaces the border mesh in a copy of the built archive and stores it under the default
    // name, so the runs below need no --archive. The box spans 8500 to 8700 and -5100 to -4900.
    entries["bordure v2.STL"] = test_support::border_box_stl(8500, 8700, -5100, -4900);
    test_support::write_archive(dir.file("sim.pk3"), entries);
    const Outcome contact = run_program(dir, "--stop-on-contact --summary s.json --trace t.csv");
    EXPECT_EQ(contact.code, 3) << contact.out << contact.err;
    const nlohmann::json j = nlohmann::json::parse(test_support::read_file(dir.file("s.json")));
    EXPECT_EQ(j["stop_reason"], "wall contact");
    // The run stops on the first touching step. With the default step of 10 ms that puts the first
    // contact at 0.01 s, and the closing console line shows the same time as 0.010 s.
    EXPECT_EQ(j["wall_contact"]["steps"], 1);
    EXPECT_DOUBLE_EQ(j["wall_contact"]["first_time_s"].get<double>(), 0.01);
    EXPECT_EQ(j["min_clearance_mm"], 0);
    EXPECT_NE(contact.out.find("wall contact in 1 steps from 0.010 s"), std::string::npos) << contact.out;

    // Without --stop-on-contact the same run goes on to its time.
    const Outcome on = run_program(dir, "--time 0.5 --summary s.json");
    EXPECT_EQ(on.code, 0);
    EXPECT_EQ(nlohmann::json::parse(test_support::read_file(dir.file("s.json")))["stop_reason"], "time");

    // An output that cannot be created stops the run before it starts.
    const Outcome unwritable = run_program(dir, "--summary no/such/folder/s.json");
    EXPECT_EQ(unwritable.code, 1);
    EXPECT_NE(unwritable.out.find("Cannot create the summary file no/such/folder/s.json"), std::string::npos);
}

// Text from the command line reaches the console escaped: an escape sequence in a path or a
// value does not drive the terminal, in either program.
TEST(RunnerProgram, OutsideTextReachesTheConsoleEscaped)
{
    Scratch_dir dir;
    test_support::copy_file(test_support::built_archive(), dir.file("sim.pk3"));
    const std::string red = "\"$(printf '\\033[31m')\""; // the shell makes the escape byte
    const struct {
        std::string command;
        const char* expected; ///< in standard output and error together
    } cases[] = {
        {"'" ZURIDO_RUN_BINARY "' --time 0.1 --trace /nonexistent/" + red + "X.csv",
         "Cannot create the trace file /nonexistent/\\x1B[31mX.csv (No such file or directory).\n"},
        {"'" ZURIDO_RUN_BINARY "' --step " + red, "zurido-run: --step must be a whole number of milliseconds from 1 to 100, not '\\x1B[31m'\n"},
        {"'" ZURIDO_RUN_BINARY "' --video " + red + ".gif", "zurido-run: --video \\x1B[31m.gif: a .gif file cannot hold"},
        {"'" ZURIDO_RUN_BINARY "' --summary /nonexistent/" + red, "Cannot create the summary file /nonexistent/\\x1B[31m ("},
        {"env -u DISPLAY '" ZURIDO_BINARY "' --frame-step " + red, "zurido: --frame-step"},
        // The engine's own log names it too.
        {"'" ZURIDO_RUN_BINARY "' --archive /nonexistent/" + red + ".pk3", "Could not create archive for: /nonexistent/\\x1B[31m.pk3\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const Outcome o = test_support::run_in(dir, c.command);
        EXPECT_NE(o.code, 0);
        EXPECT_NE((o.out + o.err).find(c.expected), std::string::npos) << o.out << o.err;
        EXPECT_EQ((o.out + o.err).find('\x1b'), std::string::npos) << "a raw escape reached the console";
    }
}

// A refused start leaves the user's files as they were: nothing is opened before the run is
// sure to start, and the summary says no trace was written.
TEST(RunnerProgram, RefusedStartKeepsExistingFiles)
{
    Scratch_dir dir;
    std::map<std::string, std::string> entries = test_support::read_archive(test_support::built_archive());
    entries["bordure v2.STL"] = test_support::border_box_stl(9500, 9700, -6000, -4000); // 1 m behind the start
    test_support::write_archive(dir.file("wall.pk3"), entries);
    test_support::write_file(dir.file("blind.robot"), "lidar front at 100 0 10\n");
    const std::string archive = " --archive '" + test_support::built_archive() + "'";
    struct Case {
        std::string args;
        int code;
        const char* err; ///< standard error whole, when it is only the refusal
    } cases[] = {
        {"--robot blind.robot" + archive, 2, nullptr}, // the built-in autopilot cannot drive it
        {"--robots 3 --archive wall.pk3", 2, nullptr}, // the grid does not fit
        {"--archive no-such.pk3", 1, nullptr},         // start-up fails
        // A video is refused before anything else opens, in one line; a video opened before a
        // later refusal is not left behind.
        {"--video v.webm" + archive, 2, "zurido-run: --video v.webm: a .webm file cannot hold H.264 video (give it .mp4, .mkv or .avi)\n"},
        {"--video v.gif" + archive, 2, "zurido-run: --video v.gif: a .gif file cannot hold H.264 video (give it .mp4, .mkv or .avi)\n"},
        {"--video v.png" + archive, 2, "zurido-run: --video v.png: no video container for the name v.png (give it .mp4, .mkv or .avi)\n"},
        {"--video /proc/v.mp4" + archive, 2, "zurido-run: --video /proc/v.mp4: cannot create /proc/v.mp4 (No such file or directory)\n"},
        {"--video v.mp4 --robot blind.robot" + archive, 2, nullptr},
        {"--video v.mp4 --robots 3 --archive wall.pk3", 2, nullptr},
    };
    const std::set<std::string> kept = {"blind.robot", "wall.pk3", "telemetry_file.csv", "t.csv", "s.json"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        test_support::write_file(dir.file("telemetry_file.csv"), "a lap to keep\n");
        test_support::write_file(dir.file("t.csv"), "a trace to keep\n");
        const Outcome o = run_program(dir, c.args + " --trace t.csv --summary s.json --time 1");
        EXPECT_EQ(o.code, c.code) << o.out << o.err;
        if (c.err) {
            EXPECT_EQ(o.err, c.err);
        }
        EXPECT_EQ(test_support::read_file(dir.file("telemetry_file.csv")), "a lap to keep\n");
        EXPECT_EQ(test_support::read_file(dir.file("t.csv")), "a trace to keep\n");
        std::set<std::string> there;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            there.insert(entry.path().filename().string());
        EXPECT_EQ(there, kept) << "nothing half-written is left";
        const nlohmann::json s = nlohmann::json::parse(test_support::read_file(dir.file("s.json")));
        EXPECT_EQ(s["stop_reason"], "start failed");
        EXPECT_EQ(s["exit_code"], c.code);
        EXPECT_TRUE(s["trace_hash"].is_null());
        EXPECT_TRUE(s["telemetry_hash"].is_null());
    }
    // An existing video of that name stays as it was until the new one is whole.
    test_support::write_file(dir.file("old.mp4"), "an old video\n");
    EXPECT_EQ(run_program(dir, "--video old.mp4 --robot blind.robot" + archive + " --time 1").code, 2);
    EXPECT_EQ(test_support::read_file(dir.file("old.mp4")), "an old video\n");
    const Outcome made = run_program(dir, "--video old.mp4 --video-size 32x16" + archive + " --time 0.1");
    EXPECT_EQ(made.code, 0) << made.out << made.err;
    EXPECT_NE(test_support::read_file(dir.file("old.mp4")), "an old video\n");
    std::filesystem::remove(dir.file("old.mp4"));
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().extension(), ".part") << entry.path() << " left behind";
}

// A file that cannot be written whole fails the run, and the summary says the exit code the
// process gives.
TEST(RunnerProgram, UnwrittenTraceFailsTheRunInTheSummaryToo)
{
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full here";
    Scratch_dir dir;
    test_support::copy_file(test_support::built_archive(), dir.file("sim.pk3"));
    const Outcome o = run_program(dir, "--time 0.5 --trace /dev/full --summary s.json");
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.out.find("Could not write the trace file /dev/full completely (No space left on device).\n"),
              std::string::npos)
        << o.out;
    const nlohmann::json s = nlohmann::json::parse(test_support::read_file(dir.file("s.json")));
    EXPECT_EQ(s["exit_code"], 1);
    EXPECT_EQ(s["stop_reason"], "time");
}

// --no-telemetry: a run, a batch too, writes no telemetry, and its summary names none.
TEST(RunnerProgram, NoTelemetryWritesNone)
{
    Scratch_dir dir;
    // The opening quote of the archive path is in the first literal and the closing one starts the
    // second, so a path with spaces reaches the program whole.
    const Outcome o = run_program(dir, "--archive '" + test_support::built_archive() +
                                           "' --no-telemetry --robots 3 --apart --time 0.2 --summary s.json");
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    // rfind with position 0 can match only at the very start of the name, so this reads as does
    // not start with telemetry. It covers the files of single robots as well as the plain name.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().filename().string().rfind("telemetry", 0), 0u) << entry.path();
    const nlohmann::json s = nlohmann::json::parse(test_support::read_file(dir.file("s.json")));
    EXPECT_TRUE(s["options"]["telemetry"].is_null());
    EXPECT_TRUE(s["telemetry_hash"].is_null());
    // Index 2 is the last of the three robots, so the missing name is checked beyond the summary's
    // top level too.
    EXPECT_TRUE(s["robots"][2]["telemetry"].is_null());
}

// A settings file that crashed the engine's XML reader: refused in one line, start-up fails
// as without one.
TEST(RunnerProgram, BrokenSettingsFileFailsStartUp)
{
    Scratch_dir dir;
    std::map<std::string, std::string> entries = test_support::read_archive(test_support::built_archive());
    // The broken markup sits on the second line of the entry, which is the line number the refusal
    // must report.
    entries["xqv.xml"] = "<joystick>\n<!abc>";
    test_support::write_archive(dir.file("sim.pk3"), entries);
    const Outcome o = run_program(dir, "--laps 1");
    EXPECT_EQ(o.code, 1) << o.err;
    // The whole output in order: the archive loads, the settings are refused, and only then does
    // start-up fail. Comparing all of it also shows that no step after the settings printed
    // anything.
    EXPECT_EQ(o.out, "load pak ... [OK]\nload settings ...\nSettings file 'xqv.xml' refused: line 2: a comment too short to "
                     "read (write it as <!-- ... -->)\nInit failed!\n\n");
}

// The window program answers --help and --version without opening a window (there is no
// display here) and refuses a bad option before it starts.
TEST(WindowProgram, HelpAndVersionOpenNoWindow)
{
    Scratch_dir dir;
    // DISPLAY is removed from the environment even where the tests run on a desktop, so a program
    // that tried to open a window would fail here as well.
    auto run = [&](const std::string& args) { return test_support::run_in(dir, "env -u DISPLAY '" ZURIDO_BINARY "' " + args); };
    const Outcome help = run("--help");
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out.find("Usage: zurido [OPTION]...\n"), 0u) << help.out;
    EXPECT_NE(help.out.find("--archive PATH"), std::string::npos);
    const Outcome version = run("--version");
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, std::string("zurido ") + zurido_version() + "\n");
    const Outcome bad = run("--archive");
    // A missing value is a wrong argument: code 2 and the error stream only, the same as for the
    // runner.
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "zurido: --archive needs a value\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("telemetry_file.csv")));
}

// The README's options table lists every option --help does (the link's own --pilot-* in the
// paragraph on the link).
TEST(RunnerProgram, ReadmeListsEveryOption)
{
    Scratch_dir dir;
    const Outcome help = run_program(dir, "--help");
    const std::string readme = test_support::read_file(ZURIDO_SOURCE_DIR "/README.md");
    const size_t table = readme.find("| Option | Meaning (default) |");
    ASSERT_NE(table, std::string::npos);
    // The table runs from its heading to the next blank line. substr takes a length, hence the
    // subtraction. If no blank line follows, find gives npos and the length is cut to the end of
    // the file.
    const std::string rows = readme.substr(table, readme.find("\n\n", table) - table);
    const size_t more = readme.find("More `zurido-run` options:");
    ASSERT_NE(more, std::string::npos);
    const std::string link = readme.substr(more, readme.find("\n\n", more) - more);
    // Matches an option only where it opens a help line after two spaces, so options mentioned
    // inside a description are not counted.
    std::regex option("\n  (--[a-z-]+)");
    int seen = 0;
    for (std::sregex_iterator it(help.out.begin(), help.out.end(), option), end; it != end; ++it, ++seen) {
        // Only the opening backtick is added, because the README may write a value after the name
        // before closing it.
        const std::string name = "`" + (*it)[1].str();
        EXPECT_TRUE(rows.find(name) != std::string::npos ||
                    ((*it)[1].str().compare(0, 8, "--pilot-") == 0 && link.find(name) != std::string::npos))
            << (*it)[1] << " is not in the README's table";
    }
    // Without this the test would pass on nothing if the help layout changed and the expression
    // matched no line.
    EXPECT_GT(seen, 15);
}

// The benchmark scripts answer --help with their usage and refuse what they do not know in
// one line, without running anything.
TEST(BenchScripts, HelpAndUnknownOptions)
{
    Scratch_dir dir;
    for (const char* script : {"program_speed", "batch_speed", "link_bench", "state_speed", "camera_speed", "circuit_speed",
                               "obstacle_speed", "run"}) {
        SCOPED_TRACE(script);
        const std::string path = std::string("'" ZURIDO_SOURCE_DIR "/bench/") + script + "'";
        const Outcome help = test_support::run_in(dir, path + " --help");
        EXPECT_EQ(help.code, 0) << help.err;
        EXPECT_NE(help.out.find(std::string("bench/") + script), std::string::npos) << help.out;
        EXPECT_EQ(help.err, "");
        const Outcome bad = test_support::run_in(dir, path + " --frobnicate");
        EXPECT_EQ(bad.code, 2);
        EXPECT_EQ(bad.out, "");
        EXPECT_NE(bad.err.find("'--frobnicate' (see --help)\n"), std::string::npos) << bad.err;
        EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
    }
}

// A small grid through GNU parallel: one summary per run, gathered into one CSV.
TEST(RunnerProgram, SweepGathersEverySummary)
{
    Scratch_dir dir;
    // The variables point the script at the built runner and archive. Two seeds and two steps make
    // four runs; what follows the lone -- goes to the runs. All output lands in out.txt, which is
    // shown if the script fails.
    const std::string command = "cd '" + dir.path() + "' && ZURIDO_RUN='" ZURIDO_RUN_BINARY "' ZURIDO_ARCHIVE='" +
                                test_support::built_archive() + "' '" ZURIDO_SOURCE_DIR "/scripts/sweep' " +
                                "--seeds '3 4' --steps '10 25' --out grid -- --laps 1 --trace trace.csv >out.txt 2>&1";
    const int status = std::system(command.c_str());
    // std::system returns a wait status, not an exit code. WIFEXITED has to hold before
    // WEXITSTATUS means anything, since a command ended by a signal has no exit code.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test_support::read_file(dir.file("out.txt"));
    std::istringstream csv(test_support::read_file(dir.file("grid/summary.csv")));
    std::string line;
    std::getline(csv, line);
    EXPECT_EQ(line.substr(0, 30), "run,seed,step_ms,laps,best_lap");
    EXPECT_NE(line.find(",telemetry_hash,"), std::string::npos) << line;
    std::set<std::string> runs, hashes;
    while (std::getline(csv, line)) {
        // The first column is the run's name. Collecting the names in a set leaves their order
        // open, as parallel runs may finish in any order.
        runs.insert(line.substr(0, line.find(',')));
        // Each run's telemetry hash: 16 hex digits, different runs different bytes.
        std::smatch hash;
        if (std::regex_search(line, hash, std::regex(",([0-9a-f]{16}),")))
            hashes.insert(hash[1]);
        EXPECT_NE(line.find(",1,"), std::string::npos) << line; // one lap each
    }
    EXPECT_EQ(runs, (std::set<std::string>{"seed-3_step-10", "seed-3_step-25", "seed-4_step-10", "seed-4_step-25"}));
    // Four different hashes for four rows. A row without a hash or two runs with the same
    // telemetry would make the set smaller.
    EXPECT_EQ(hashes.size(), 4u);
    // Each run's folder holds its trace, to be replayed.
    for (const std::string& run : runs) {
        Strace trace;
        std::string error;
        // The traces must be accepted by the project's own reader, not merely exist, since a
        // replay starts from them.
        EXPECT_TRUE(read_trace(dir.file("grid/" + run + "/trace.csv"), trace_column_forms(), trace, error)) << error;
    }
}

} // namespace

namespace {

// The frames of a video file's only stream, -1 when it cannot be read or is not that size.
int video_frames(const std::string& path, int width, int height)
{
    AVFormatContext* format = nullptr;
    // On failure avformat_open_input leaves no context behind, so there is nothing to close on
    // this early return.
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0)
        return -1;
    int frames = -1;
    // frames stays at -1 unless there is exactly one stream of the expected size, so a wrong size
    // cannot pass as a count. With one stream, no packets of another have to be left out of it.
    if (avformat_find_stream_info(format, nullptr) >= 0 && format->nb_streams == 1 &&
        format->streams[0]->codecpar->width == width && format->streams[0]->codecpar->height == height) {
        AVPacket* packet = av_packet_alloc();
        // Counts packets without decoding them, one for each video frame. Each packet's data must
        // be released before the next read, or every frame's buffer would leak.
        for (frames = 0; av_read_frame(format, packet) >= 0; ++frames)
            av_packet_unref(packet);
        av_packet_free(&packet);
    }
    // Reached whether or not the stream was accepted, so the file is closed on both paths.
    avformat_close_input(&format);
    return frames;
}

} // namespace

// FFmpeg and its codecs load only with a video: a run without one starts without them.
TEST(RunnerProgram, LoadsNoVideoLibrariesWithoutAVideo)
{
    Scratch_dir dir;
    for (const char* program : {ZURIDO_RUN_BINARY, ZURIDO_BINARY}) {
        const Outcome libraries = test_support::run_in(dir, std::string("ldd '") + program + "'");
        ASSERT_EQ(libraries.code, 0) << libraries.err;
        EXPECT_EQ(libraries.out.find("libav"), std::string::npos) << program << ":\n" << libraries.out;
        EXPECT_EQ(libraries.out.find("libswscale"), std::string::npos) << program;
    }
}

// A video of a run: one frame per 30th of a simulated second from the start, drawn without a
// display, the same bytes for the same run; a path or size that cannot be is refused before
// anything runs.
TEST(RunnerProgram, VideoOfARun)
{
    Scratch_dir dir;
    test_support::copy_file(test_support::built_archive(), dir.file("sim.pk3"));
    for (const char* name : {"a.mp4", "b.mp4"}) {
        const Outcome made = run_program(dir, std::string("--time 1 --video-size 64x48 --video-view above --video ") + name);
        ASSERT_EQ(made.code, 0) << made.out << made.err;
    }
    const std::string a = test_support::read_file(dir.file("a.mp4"));
    EXPECT_EQ(a, test_support::read_file(dir.file("b.mp4")));
    ASSERT_EQ(run_program(dir, "--time 0.1 --video-size 32x16 --video-robot 1 --robots 2 --video c.mkv --summary s.json").code, 0);
    const nlohmann::json options = nlohmann::json::parse(test_support::read_file(dir.file("s.json")))["options"];
    EXPECT_EQ(options["video"], "c.mkv");
    EXPECT_EQ(options["video_view"], "follow");
    EXPECT_EQ(options["video_size"], "32x16");
    EXPECT_EQ(options["video_robot"], 1);
    EXPECT_EQ(video_frames(dir.file("a.mp4"), 64, 48), 31) << "the start and 30 more in one simulated second";

    const std::pair<const char*, const char*> refused[] = {
        {"--video no/such/folder/v.mp4", "zurido-run: --video no/such/folder/v.mp4: the folder no/such/folder does not exist\n"},
        {"--video v.mp4 --video-size 65x48",
         "zurido-run: --video-size must be WIDTHxHEIGHT, even numbers from 16x16 to 1920x1080, not '65x48'\n"},
        {"--video v.mp4 --video-view side", "zurido-run: --video-view must be onboard, follow or above, not 'side'\n"},
        {"--video-view above", "zurido-run: --video-view is for a run with --video\n"},
        {"--video v.txt", "zurido-run: --video v.txt: no video container for the name v.txt (give it .mp4, .mkv or .avi)\n"},
        {"--video v.mp4 --video-robot 1", "zurido-run: --video-robot must be one of the run's robots, from 0 to 0 (see --robots), not '1'\n"},
    };
    for (const auto& k : refused) {
        const Outcome bad = run_program(dir, k.first);
        EXPECT_EQ(bad.code, 2) << k.first;
        EXPECT_EQ(bad.err, k.second) << k.first;
        EXPECT_FALSE(std::filesystem::exists(dir.file("v.mp4"))) << k.first;
    }

    // A recorded race rendered again, without a window or a display.
    ASSERT_EQ(run_program(dir, "--robots 2 --time 1 --trace race.csv").code, 0);
    auto replay = [&](const std::string& args) {
        return test_support::run_in(dir, "env -u DISPLAY '" ZURIDO_BINARY "' " + args);
    };
    for (const char* name : {"r1.mkv", "r2.mkv"}) {
        const Outcome made = replay(std::string("--replay race.csv --video-size 64x48 --video-robot 1 --video ") + name);
        ASSERT_EQ(made.code, 0) << made.out << made.err;
    }
    EXPECT_EQ(test_support::read_file(dir.file("r1.mkv")), test_support::read_file(dir.file("r2.mkv")));
    EXPECT_EQ(video_frames(dir.file("r1.mkv"), 64, 48), 30) << "the recorded steps' 0.99 s, a frame every 30th";
    const Outcome live = replay("--video v.mp4");
    EXPECT_EQ(live.code, 2);
    EXPECT_EQ(live.err, "zurido: --video renders a replay (--replay RUN...); a run's own video: zurido-run --video\n");
    const Outcome missing = replay("--replay race.csv --video no/such/folder/v.mp4");
    EXPECT_EQ(missing.code, 2);
    EXPECT_EQ(missing.err, "zurido: --video no/such/folder/v.mp4: the folder no/such/folder does not exist\n");
}
