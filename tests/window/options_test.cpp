// The window's options: an autopilot in another process that F3 hands the wheel to, and the
// per-frame trace.
#include "support/window_session.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using test_support::Window_session;

namespace {

using test_support::free_port;


// Counts a lap only where '#' directly follows a newline, so "ready\n#1 6.1\n#2 5.9\n" gives 2. A
// '#' that opens the output is not counted, nor is a race's "Robot 1: #1 ", where a prefix stands
// before it.
size_t count_laps(const std::string& out)
{
    size_t n = 0;
    // Starting again at `at + 1` steps past the newline just found; from `at` itself the search
    // would find the same match forever.
    for (size_t at = out.find("\n#"); at != std::string::npos; at = out.find("\n#", at + 1))
        ++n;
    return n;
}

TEST(WindowLink, ConnectedAutopilotLapsAfterF3)
{
    Window_session s;
    ZURIDO_REQUIRE_X(s);
    const unsigned port = free_port();
    ASSERT_TRUE(s.launch({"--autopilot-port", std::to_string(port), "--frame-step", "10"})) << s.why();

    const std::string client_out = s.dir().file("client.txt");
    // The child sends its standard output to the file before `execl`, because the new program
    // inherits the descriptor. `_exit(127)` is reached only if `execl` fails; it ends the copy at
    // once, so the child never goes on to run the rest of the test.
    const pid_t client = fork();
    if (client == 0) {
        const std::string p = std::to_string(port);
        freopen(client_out.c_str(), "w", stdout);
        execl(ZURIDO_WALL_FOLLOWER, ZURIDO_WALL_FOLLOWER, "--port", p.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // F3 takes a client that has connected by then; a slow start (a sanitized build) may need
    // another press, as a user would give one.
    const std::string connected = "Autopilot link: \"wall follower (C++)\" connected.\n";
    // Up to 30 presses, each given 20 waits of 100 ms, so about a minute in all. Both loops look
    // for the same line, so no key is pressed once the client is known to be connected.
    for (int press = 0; press < 30 && s.stdout_text().find(connected) == std::string::npos; ++press) {
        ASSERT_TRUE(s.key("F3"));
        for (int i = 0; i < 20 && s.stdout_text().find(connected) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(s.stdout_text().find(connected), std::string::npos) << s.why();
    // Laps are counted from the engagement by the connected autopilot on.
    const size_t laps_before = count_laps(s.stdout_text());
    // Waits at most about two minutes (1200 x 100 ms) and may end without the laps; the check on
    // `out` below decides.
    for (int i = 0; i < 1200 && count_laps(s.stdout_text()) < laps_before + 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string out = s.stdout_text();
    EXPECT_GE(count_laps(out), laps_before + 2) << s.why();
    EXPECT_NE(out.find("Autopilot link: listening on 127.0.0.1:" + std::to_string(port) +
                       "; F3 engages a connected autopilot.\n"),
              std::string::npos)
        << out;

    ASSERT_TRUE(s.close_window());
    EXPECT_EQ(s.wait_exit(60), 0) << s.stderr_text();
    const std::string final_out = s.stdout_text();
    // The number of late answers depends on the machine's timing, so only the text after it is
    // matched; the count of bad messages has to be 0.
    EXPECT_NE(final_out.find(" late answers, 0 bad messages.\n"), std::string::npos) << final_out;
    int status = 0;
    // With WNOHANG, `waitpid` gives 0 while the client runs and its pid when it is collected.
    // After that a further call gives -1, so the `kill` below reaches only a client still running
    // after about 10 seconds, not a pid that is already released.
    for (int i = 0; i < 100 && waitpid(client, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (waitpid(client, &status, WNOHANG) == 0) {
        kill(client, SIGKILL);
        waitpid(client, &status, 0);
    }
    // Read after the client has ended, since output going to a file may stay in the program's
    // buffer until it exits.
    EXPECT_NE(test_support::read_file(client_out).find("wall follower (C++): "), std::string::npos);
}

// In a race each waiting client gets a robot at F3, in the order they connected; a robot
// without one keeps the built-in autopilot.
TEST(WindowLink, RaceGivesEachClientARobot)
{
    // Three robots and two clients, so that robot 2 is the one left without a link.
    Window_session s;
    ZURIDO_REQUIRE_X(s);
    const unsigned port = free_port();
    ASSERT_TRUE(s.launch({"--robots", "3", "--autopilot-port", std::to_string(port), "--frame-step", "10"})) << s.why();
    std::vector<pid_t> clients;
    for (int k = 0; k < 2; ++k) {
        const std::string out = s.dir().file("client" + std::to_string(k) + ".txt");
        const pid_t pid = fork();
        if (pid == 0) {
            const std::string p = std::to_string(port);
            freopen(out.c_str(), "w", stdout);
            execl(ZURIDO_WALL_FOLLOWER, ZURIDO_WALL_FOLLOWER, "--port", p.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        clients.push_back(pid);
        // Gives the first client time to connect before the second one is started.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // Reads the output afresh at each call, so the loops below see lines printed since the last
    // look.
    auto both = [&] {
        const std::string out = s.stdout_text();
        return out.find("drives robot 0.\n") != std::string::npos && out.find("drives robot 1.\n") != std::string::npos;
    };
    for (int press = 0; press < 30 && !both(); ++press) {
        ASSERT_TRUE(s.key("F3"));
        for (int i = 0; i < 20 && !both(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(both()) << s.why();
    // The space after "#1" keeps lap 10 and later from matching. `count_laps` would not help here,
    // as a race's lap lines begin with the robot's name.
    for (int i = 0; i < 1200 && s.stdout_text().find("Robot 1: #1 ") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(s.close_window());
    EXPECT_EQ(s.wait_exit(60), 0) << s.stderr_text();
    const std::string out = s.stdout_text();
    EXPECT_NE(out.find("Robot 1: #1 "), std::string::npos) << out;
    EXPECT_NE(out.find("Robot 0: Autopilot link: "), std::string::npos) << out;
    EXPECT_NE(out.find("Robot 1: Autopilot link: "), std::string::npos) << out;
    EXPECT_EQ(out.find("Robot 2: Autopilot link: "), std::string::npos) << out;
    std::string told;
    for (pid_t pid : clients) {
        int status = 0;
        for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
    // The two files are joined before the checks, so these pass whichever client was given which
    // robot.
    for (int k = 0; k < 2; ++k)
        told += test_support::read_file(s.dir().file("client" + std::to_string(k) + ".txt"));
    EXPECT_NE(told.find("drives robot 0\n"), std::string::npos) << told;
    EXPECT_NE(told.find("drives robot 1\n"), std::string::npos) << told;
}

TEST(WindowLink, BadPortIsRefused)
{
    // Uses `start`, not `launch`: a refused option ends the program before there is a window to
    // wait for. Each run is waited for before the next begins, and the whole error text is
    // compared, so the second check also needs the first run's message to be gone. The two runs
    // cover both spellings, "--name value" and "--name=value".
    Window_session s;
    ZURIDO_REQUIRE_X(s);
    s.add_archive();
    ASSERT_TRUE(s.start(ZURIDO_BINARY, {"--autopilot-port", "70000"}));
    EXPECT_EQ(s.wait_exit(30), 2);
    EXPECT_EQ(s.stderr_text(), "zurido: --autopilot-port must be a port from 1 to 65535, not '70000'\n");
    ASSERT_TRUE(s.start(ZURIDO_BINARY, {"--frame-step=0"}));
    EXPECT_EQ(s.wait_exit(30), 2);
    EXPECT_EQ(s.stderr_text(), "zurido: --frame-step must be a whole number of milliseconds from 1 to 100, not '0'\n");
}

// A session in the window leaves the runner's trace: the same header, one line per frame
// (as many as telemetry lines), the robot moving once F3 is pressed.
TEST(WindowTrace, OneLinePerFrameAsTheRunnerWritesIt)
{
    Window_session s;
    ZURIDO_REQUIRE_X(s);
    // The relative name lands in the scratch folder, which is the program's working directory.
    ASSERT_TRUE(s.launch({"--trace", "session.csv", "--frame-step", "10"})) << s.why();
    ASSERT_TRUE(s.key("F3"));
    for (int i = 0; i < 1200 && count_laps(s.stdout_text()) < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Both files are read only after the program has ended, so their last lines are complete and
    // their line counts can be compared.
    ASSERT_TRUE(s.close_window());
    ASSERT_EQ(s.wait_exit(60), 0) << s.stderr_text();
    const std::string trace = test_support::read_file(s.dir().file("session.csv"));
    const std::string telemetry = test_support::read_file(s.dir().file("telemetry_file.csv"));
    ASSERT_EQ(trace.substr(0, trace.find('\n')),
              "time_ms,x_mm,z_mm,heading_deg,speed_mm_s,yaw_rate_rad_s,steering,throttle,left_mm,right_mm,front_mm,"
              "top_mm,laps,contact,clearance_mm");
    const long frames = std::count(telemetry.begin(), telemetry.end(), '\n');
    EXPECT_GT(frames, 100);
    // The trace has a header and the telemetry has none: 500 frames give 500 telemetry lines and
    // 501 trace lines.
    EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), frames + 1);
    // Each line starts with the frame's time, as the telemetry line does.
    const std::string last_trace = trace.substr(trace.rfind('\n', trace.size() - 2) + 1);
    // The search starts before the closing line end; from the very end it would find that newline
    // and leave an empty string. Telemetry lines end in "\r\n", hence 3 here where the trace takes
    // 2.
    const std::string last_telemetry = telemetry.substr(telemetry.rfind('\n', telemetry.size() - 3) + 1);
    // The time is the trace's first field but the telemetry's second, after the laps. For
    // "2;5000;..." the semicolons are at 1 and 6, so 6 - 1 - 1 = 4 characters from position 2 give
    // "5000".
    EXPECT_EQ(last_trace.substr(0, last_trace.find(',')),
              last_telemetry.substr(last_telemetry.find(';') + 1,
                                    last_telemetry.find(';', last_telemetry.find(';') + 1) - last_telemetry.find(';') - 1));
    // Laps and contact are neighbouring columns, so this is a row with one lap done and no
    // contact.
    EXPECT_NE(trace.find(",1,0,"), std::string::npos) << "no line after the first lap";
}

} // namespace

// An obstacle the window refuses once the circuit is built (on the start) leaves the user's
// telemetry file as it was; a good one lets the session write it as always.
TEST(WindowObstacles, RefusedAfterTheCircuitIsBuiltKeepsTheTelemetry)
{
    Window_session s;
    ZURIDO_REQUIRE_X(s);
    // `start` does not bring the archive as `launch` does, and the circuit has to be built before
    // this obstacle can be refused.
    s.add_archive();
    // A known text stands in for an earlier session's file; any opening of it for writing before
    // the refusal would show as a change.
    test_support::write_file(s.dir().file("telemetry_file.csv"), "keep\n");
    test_support::write_file(s.dir().file("start.txt"), "box 8600 -5000 100 100\n");
    ASSERT_TRUE(s.start(ZURIDO_BINARY, {"--obstacles", s.dir().file("start.txt")}));
    EXPECT_EQ(s.wait_exit(60), 2);
    EXPECT_NE(s.stderr_text().find("start.txt, line 1: the obstacle at x 8600, z -5000 stands on the robot's start\n"),
              std::string::npos)
        << s.stderr_text();
    EXPECT_EQ(test_support::read_file(s.dir().file("telemetry_file.csv")), "keep\n");

    // Same line of z but 2100 mm from the start in x, so this crate is accepted.
    test_support::write_file(s.dir().file("crate.txt"), "box 6500 -5000 200 300\n");
    ASSERT_TRUE(s.launch({"--obstacles", s.dir().file("crate.txt")})) << s.why();
    ASSERT_TRUE(s.close_window());
    EXPECT_EQ(s.wait_exit(30), 0) << s.stderr_text();
    EXPECT_NE(test_support::read_file(s.dir().file("telemetry_file.csv")), "keep\n");
}
