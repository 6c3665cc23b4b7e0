// --mcap: a run as MCAP, read back by a reader written elsewhere (@mcap/core from npm, under
// Node.js; skipped where either is absent): every message, the indexes and the CRCs.
#include "support/archive.h"
#include "support/scratch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

using test_support::Scratch_dir;

namespace {

// The adjacent literals join at compile time, so the macro has to be a string literal. The path
// serves twice: reader_here() looks for the package under it, and read.mjs gets it as its second
// argument.
const std::string modules = ZURIDO_SOURCE_DIR "/build-npm/node_modules";

// Node.js has to start and the package has to be there; the shell's exit status is 0 only when
// node ran, and its output is thrown away to keep the test log readable.
bool reader_here()
{
    return std::system("node --version > /dev/null 2>&1") == 0 && std::filesystem::exists(modules + "/@mcap/core");
}

// The paths stand in single quotes for the shell, but args goes in as it is, so a caller quotes
// its own paths. With --no-telemetry in every command, a test that looks for the telemetry file
// has to build its own.
test_support::Program_outcome run(const Scratch_dir& dir, const std::string& args)
{
    return test_support::run_in(dir, "'" ZURIDO_RUN_BINARY "' --archive '" + test_support::built_archive() +
                                         "' --no-telemetry " + args);
}

} // namespace

TEST(Mcap, ARunReadsBackWithEveryMessage)
{
    Scratch_dir dir;
    // At 10 ms a step, 3 s make the 300 steps that the counts below expect.
    const test_support::Program_outcome one =
        run(dir, "--robot '" ZURIDO_SOURCE_DIR "/robots/scanner.robot' --time 3 --mcap one.mcap --trace one.csv");
    ASSERT_EQ(one.code, 0) << one.err;
    const test_support::Program_outcome race = run(dir, "--robots 2 --time 7 --mcap race.mcap");
    ASSERT_EQ(race.code, 0) << race.err;
    // The camera line is added to the design's robot; at every 2, the 100 steps of a 1 s run give
    // 50 pictures.
    test_support::write_file(dir.file("eye.robot"), test_support::read_file(ZURIDO_SOURCE_DIR "/robots/design.robot") +
                                                         "camera eye at 100 0 100 size 32 24 every 2\n");
    const test_support::Program_outcome eye = run(dir, "--robot eye.robot --time 1 --mcap eye.mcap");
    ASSERT_EQ(eye.code, 0) << eye.err;
    // The run's trace played again into MCAP, without a window.
    const test_support::Program_outcome replay = test_support::run_in(
        dir, "'" ZURIDO_BINARY "' --archive '" + test_support::built_archive() +
                 "' --robot '" ZURIDO_SOURCE_DIR "/robots/scanner.robot' --replay one.csv --mcap replay.mcap");
    ASSERT_EQ(replay.code, 0) << replay.err;
    // The format's magic at both ends; the file no larger than the trace.
    const std::string bytes = test_support::read_file(dir.file("one.mcap"));
    // An assertion, because with fewer than 8 bytes size() - 8 would wrap round and substr would
    // throw.
    ASSERT_GT(bytes.size(), 16u);
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89MCAP0\r\n", 8));
    EXPECT_EQ(bytes.substr(bytes.size() - 8), std::string("\x89MCAP0\r\n", 8));
    EXPECT_LT(bytes.size(), std::filesystem::file_size(dir.file("one.csv")));
    // The skip leaves the test here, so the four runs, the magic and the size are checked even
    // without the reader.
    if (!reader_here())
        GTEST_SKIP() << "no Node.js or no @mcap/core in build-npm (scripts/setup installs it)";
    // EXPECT and not ASSERT inside: an ASSERT returns without a value, which a lambda that returns
    // the JSON cannot do. Output that is not JSON makes parse throw, and the test fails there.
    auto read = [&](const std::string& file) {
        const test_support::Program_outcome r = test_support::run_in(
            dir, "node '" ZURIDO_SOURCE_DIR "/tests/mcap/read.mjs' '" + dir.file(file) + "' '" + modules + "'");
        EXPECT_EQ(r.code, 0) << r.err;
        return nlohmann::json::parse(r.out);
    };
    const nlohmann::json a = read("one.mcap");
    for (const char* topic : {"/tf", "/pose", "/scan"})
        EXPECT_EQ(a["topics"][topic], 300) << topic << ": one a step";
    // One message for the track and 300 for the steps: 301.
    EXPECT_EQ(a["topics"]["/scene"], 301) << "the track, then the robot's box each step";
    EXPECT_EQ(a["schemas"]["/scan"], "foxglove.LaserScan");
    EXPECT_EQ(a["schemas"]["/tf"], "foxglove.FrameTransform");
    EXPECT_EQ(a["parsed"], a["messages"]);
    EXPECT_EQ(a["streamed"], a["messages"]);
    const nlohmann::json again = read("replay.mcap");
    for (const char* topic : {"/tf", "/pose", "/scan"})
        EXPECT_EQ(again["topics"][topic], 300) << "the replay's " << topic;
    EXPECT_EQ(again["streamed"], again["messages"]);
    const nlohmann::json pictures = read("eye.mcap");
    EXPECT_EQ(pictures["topics"]["/camera/eye"], 50) << "a picture every second step";
    EXPECT_EQ(pictures["schemas"]["/camera/eye"], "foxglove.RawImage");
    const nlohmann::json b = read("race.mcap");
    // 7 s at 10 ms a step: 700 poses for this robot alone.
    EXPECT_EQ(b["topics"]["/robot_1/pose"], 700);
    EXPECT_GE(b["topics"]["/log"].get<int>(), 2) << "each robot's first lap";
}

// Writing one shows its progress on a terminal, and nothing of it in a file or a pipe.
TEST(Mcap, ProgressOnATerminalOnly)
{
    Scratch_dir dir;
    // The terminal run below takes the same time and laps, so what differs is where the error
    // stream goes.
    const test_support::Program_outcome piped = run(dir, "--time 20 --laps 100 --mcap p.mcap");
    ASSERT_EQ(piped.code, 0) << piped.err;
    EXPECT_EQ(piped.err.find("MCAP"), std::string::npos) << piped.err;
    if (std::system("script --version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "no script(1) to give it a terminal";
    // The order of the redirections matters: the error stream is first joined to the terminal that
    // script provides, then the standard output is dropped; the other way round both would be
    // lost. script copies its terminal to its own output, so the progress is looked for in out,
    // and -e hands on the program's exit code.
    const test_support::Program_outcome terminal = test_support::run_in(
        dir, "script -qec \"'" ZURIDO_RUN_BINARY "' --archive '" + test_support::built_archive() +
                 "' --no-telemetry --time 20 --laps 100 --mcap t.mcap 2>&1 >/dev/null\" /dev/null");
    EXPECT_EQ(terminal.code, 0) << terminal.err;
    EXPECT_NE(terminal.out.find("zurido-run: MCAP: 0.0 of 20.0 s simulated (0%)"), std::string::npos) << terminal.out;
}

TEST(Mcap, AFileNotWrittenWholeFailsTheRun)
{
    Scratch_dir dir;
    // One that cannot be made at all fails the start before the user's other files are touched.
    test_support::write_file(dir.file("t.csv"), "the user's\n");
    // Not through run(), whose --no-telemetry would make the check for telemetry_file.csv below
    // pass whatever the program did.
    const test_support::Program_outcome unmade =
        test_support::run_in(dir, "'" ZURIDO_RUN_BINARY "' --archive '" + test_support::built_archive() +
                                      "' --time 1 --trace t.csv --summary u.json --mcap no/such/x.mcap");
    EXPECT_EQ(unmade.code, 1);
    EXPECT_NE(unmade.out.find("Cannot create the MCAP file no/such/x.mcap (No such file or directory)."), std::string::npos)
        << unmade.out;
    // Opening the trace for writing would have emptied it, so the old text shows that the MCAP
    // file was tried first.
    EXPECT_EQ(test_support::read_file(dir.file("t.csv")), "the user's\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("telemetry_file.csv")));
    // A start that failed still leaves its summary, with the exit code and the options as given.
    const nlohmann::json u = nlohmann::json::parse(test_support::read_file(dir.file("u.json")));
    EXPECT_EQ(u["exit_code"], 1);
    EXPECT_EQ(u["options"]["mcap"], "no/such/x.mcap");
    // The window writes a replay's, not a session's.
    const test_support::Program_outcome window =
        test_support::run_in(dir, "'" ZURIDO_BINARY "' --mcap x.mcap");
    // 2 is for options refused, 1 for a run that failed.
    EXPECT_EQ(window.code, 2);
    EXPECT_NE(window.err.find("--mcap writes a replay (--replay RUN...); a run's own: zurido-run --mcap"),
              std::string::npos)
        << window.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("x.mcap")));
    // On Linux /dev/full opens like any file and fails each write as if the disk were full, so
    // this run gets past the start that stopped the first one and fails in the writing.
    const test_support::Program_outcome out = run(dir, "--time 2 --mcap /dev/full --summary s.json");
    EXPECT_EQ(out.code, 1);
    EXPECT_NE(out.out.find("Could not write the MCAP file /dev/full completely"), std::string::npos) << out.out;
    EXPECT_EQ(nlohmann::json::parse(test_support::read_file(dir.file("s.json")))["exit_code"], 1);
}
