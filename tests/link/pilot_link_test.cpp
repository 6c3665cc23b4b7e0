// The autopilot link: its messages, and zurido-run driven by autopilots in other processes,
// well-behaved and not.
#include "link/remote_autopilot.h"
#include "support/archive.h"
#include "support/circuits.h"
#include "support/scratch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <cmath>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sstream>
#include <thread>
#include <atomic>
#include <unistd.h>

using test_support::Scratch_dir;
using nlohmann::json;

namespace {


TEST(PilotMessages, ParsedOrRefusedWithAReason)
{
    struct Good {
        const char* line;
        Epilot_message kind;
        float steering, throttle;
        bool limited;
        long long step;
    } good[] = {
        {R"({"type":"command","steering":0.25,"throttle":-1})", Epilot_message::COMMAND, 0.25f, -1, false, -1},
        {R"({"type":"command","step":7,"steering":-0.0,"throttle":1e-3,"extra":[1,2]})", Epilot_message::COMMAND, -0.0f,
         0.001f, false, 7},
        {R"({"type":"command","steering":3,"throttle":-2.5})", Epilot_message::COMMAND, 1, -1, true, -1},
        {R"({"type":"reset"})", Epilot_message::RESET, 0, 0, false, -1},
        {R"({"type":"close"})", Epilot_message::CLOSE, 0, 0, false, -1},
        {R"( {"type":"hello","name":"mine"} )", Epilot_message::HELLO, 0, 0, false, -1},
        // A step no observation has never matches the pending one; 2.0 is a whole number.
        {R"({"type":"command","step":-3,"steering":0,"throttle":0})", Epilot_message::COMMAND, 0, 0, false, -1},
        {R"({"type":"command","step":18446744073709551615,"steering":0,"throttle":0})", Epilot_message::COMMAND, 0, 0,
         false, -1},
        {R"({"type":"command","step":-1e300,"steering":0,"throttle":0})", Epilot_message::COMMAND, 0, 0, false, -1},
        {R"({"type":"command","step":2.0,"steering":0,"throttle":0})", Epilot_message::COMMAND, 0, 0, false, 2},
    };
    for (const Good& g : good) {
        Spilot_message m;
        std::string error;
        ASSERT_TRUE(parse_pilot_message(g.line, m, error)) << g.line << ": " << error;
        EXPECT_EQ(m.kind, g.kind) << g.line;
        EXPECT_EQ(m.steering, g.steering) << g.line;
        EXPECT_EQ(std::signbit(m.steering), std::signbit(g.steering)) << g.line;
        EXPECT_EQ(m.throttle, g.throttle) << g.line;
        EXPECT_EQ(m.limited, g.limited) << g.line;
        EXPECT_EQ(m.step, g.step) << g.line;
        EXPECT_EQ(m.has_step, std::string(g.line).find("\"step\"") != std::string::npos) << g.line;
    }
    struct Bad {
        std::string line;
        const char* reason;
    } bad[] = {
        {"{\"type\":\"command\",\"steering\":0.1", "not valid JSON"},
        {"NaN", "not valid JSON"},
        {R"({"type":"command","steering":NaN,"throttle":0})", "not valid JSON"},
        {R"({"type":"command","steering":1e999,"throttle":0})", "not valid JSON"}, // beyond a double
        {R"({"type":"command","throttle":0})", "\"steering\" is missing"},
        {R"({"type":"command","steering":"0.5","throttle":0})", "\"steering\" is not a number"},
        {R"({"type":"command","steering":0,"throttle":null})", "\"throttle\" is not a number"},
        {R"({"type":"command","step":1.5,"steering":0,"throttle":0})", "\"step\""},
        {R"({"type":"steer"})", "unknown message type \"steer\""},
        {R"({"steering":0,"throttle":0})", "\"type\""},
        {R"([1,2])", "JSON object"},
        {"", "not valid JSON"},
        {std::string("{\"type\":\"\xff\xfe\"}"), "not valid JSON"}, // not UTF-8
        {R"({"type":"hello","robot":"1"})", "\"robot\" is not a whole number"},
        {R"({"type":"hello","robot":1.5})", "\"robot\" is not a whole number"},
        {R"({"type":"hello","robot":[1]})", "\"robot\" is not a whole number"},
    };
    for (const Bad& b : bad) {
        Spilot_message m;
        std::string error;
        EXPECT_FALSE(parse_pilot_message(b.line, m, error)) << b.line;
        EXPECT_NE(error.find(b.reason), std::string::npos) << b.line << " -> " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

// The robot a hello asks for: any whole number is a request (one that names no robot is
// answered when robots are given out); absent or null asks for none.
TEST(PilotMessages, HelloAsksForARobot)
{
    const std::pair<const char*, long long> cases[] = {
        {R"({"type":"hello"})", -2},
        {R"({"type":"hello","robot":null})", -2},
        {R"({"type":"hello","robot":0})", 0},
        {R"({"type":"hello","robot":15})", 15},
        {R"({"type":"hello","robot":2.0})", 2},
        {R"({"type":"hello","robot":-1})", -1},
        {R"({"type":"hello","robot":-1e300})", -1000000},
        {R"({"type":"hello","robot":1e300})", 1000000},
        {R"({"type":"hello","robot":18446744073709551615})", 1000000},
    };
    for (const auto& k : cases) {
        Spilot_message m;
        std::string error;
        ASSERT_TRUE(parse_pilot_message(k.first, m, error)) << k.first << ": " << error;
        // -2 here: no request at all.
        EXPECT_EQ(m.asks_robot, k.second != -2) << k.first;
        if (k.second != -2) {
            EXPECT_EQ(m.robot, k.second) << k.first;
        }
    }
}

// Commands in physical units: the hello asks for them, a command gives an angle and a speed
// (its rates optional), and a batch's arrays or bytes carry them per robot.
TEST(PilotMessages, CommandsInPhysicalUnits)
{
    Spilot_message m;
    std::string error;
    ASSERT_TRUE(parse_pilot_message(R"({"type":"hello","command":"ackermann"})", m, error)) << error;
    EXPECT_TRUE(m.ackermann);
    ASSERT_TRUE(parse_pilot_message(
        R"({"type":"command","step":4,"steering_angle":0.25,"speed":3,"acceleration":2,"steering_angle_velocity":-1})", m,
        error))
        << error;
    EXPECT_TRUE(m.physical);
    EXPECT_EQ(m.step, 4);
    EXPECT_DOUBLE_EQ(m.drive.steering_angle, 0.25);
    EXPECT_DOUBLE_EQ(m.drive.speed, 3);
    EXPECT_DOUBLE_EQ(m.drive.acceleration, 2);
    EXPECT_DOUBLE_EQ(m.drive.steering_angle_velocity, 0) << "a rate below 0 is none";
    const std::pair<const char*, const char*> bad[] = {
        {R"({"type":"command","speed":3})", "\"steering_angle\" is missing"},
        {R"({"type":"command","steering_angle":"left","speed":3})", "\"steering_angle\" is not a number"},
        {R"({"type":"command","steering_angle":0,"speed":1e999})", "not valid JSON"},
        {R"({"type":"command","steering_angle":0,"speed":1,"acceleration":true})", "\"acceleration\" is not a number"},
    };
    for (const auto& b : bad) {
        EXPECT_FALSE(parse_pilot_message(b.first, m, error)) << b.first;
        EXPECT_EQ(error, b.second) << b.first;
    }
    Sbatch_commands c;
    std::vector<std::string> notices;
    ASSERT_TRUE(parse_batch_commands(
        R"({"type":"commands","step":1,"steering_angle":[0.1,"x"],"speed":[2,3],"acceleration":[1.5,null]})", 2, c, error,
        notices, true))
        << error;
    ASSERT_TRUE(c.physical);
    EXPECT_DOUBLE_EQ(c.ackermann[0].steering_angle, 0.1);
    EXPECT_DOUBLE_EQ(c.ackermann[0].acceleration, 1.5);
    EXPECT_FALSE(c.usable[1]);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "robot 1: steering_angle is not a number");
    EXPECT_FALSE(parse_batch_commands(R"({"type":"commands","steering":[0,0],"throttle":[1,1]})", 2, c, error, notices,
                                      true));
    EXPECT_EQ(error, "\"steering_angle\" is missing or not an array");
}

TEST(PilotMessages, ObservationCarriesFloatsExactly)
{
    Sautopilot_input in = {};
    in.time = 1230;
    in.left = 1054.59998f;
    in.right = -20.000001f;
    in.speed = 6499.9995f;
    in.manual_steering = -0.0f;
    Spilot_extra extra;
    extra.laps = 2;
    extra.best_lap = 5.52f;
    extra.contact = 0;
    extra.clearance = 71.4f;
    const std::string line = pilot_observation_line(41, in, extra);
    ASSERT_EQ(line.back(), '\n');
    const json j = json::parse(line);
    EXPECT_EQ(j["type"], "observation");
    EXPECT_EQ(j["step"], 41);
    EXPECT_EQ(j["time_ms"], 1230);
    EXPECT_EQ(j["start"], false);
    EXPECT_EQ(j["left"].get<float>(), in.left);
    EXPECT_EQ(j["right"].get<float>(), in.right);
    EXPECT_EQ(j["speed"].get<float>(), in.speed);
    EXPECT_EQ(j["best_lap"].get<float>(), 5.52f);
    EXPECT_EQ(j["laps"], 2);
    EXPECT_EQ(j["contact"], false);
    EXPECT_EQ(j["clearance"].get<float>(), 71.4f);
    extra.contact = -1;
    extra.clearance = -1;
    const json window = json::parse(pilot_observation_line(0, in, extra));
    EXPECT_TRUE(window["contact"].is_null());
    EXPECT_TRUE(window["clearance"].is_null());

    const json hello = json::parse(pilot_hello_line("zurido-run", 10));
    EXPECT_EQ(hello["protocol"], pilot_protocol_version);
    EXPECT_EQ(hello["step_ms"], 10);
    ASSERT_EQ(hello["lidars"].size(), 4u);
    EXPECT_EQ(hello["lidars"][3]["sees"], "arch");
    EXPECT_FALSE(hello.contains("motion"));

    // A sliding robot's hello gives its model and values, as its file has them.
    Srobot_description tenth;
    std::string error;
    ASSERT_TRUE(load_robot_description(ZURIDO_SOURCE_DIR "/robots/tenth.robot", tenth, error)) << error;
    const json sliding = json::parse(pilot_hello_line("zurido-run", 10, 1, &tenth));
    const json& motion = sliding["motion"];
    EXPECT_EQ(motion["model"], "single_track");
    EXPECT_EQ(motion["mass_kg"], 3.74);
    EXPECT_EQ(motion["steer_limit"]["angle_rad"], 0.4189);
    EXPECT_EQ(motion["axles_m"], json::array({0.15875, 0.17145}));
    EXPECT_EQ(motion["tires"]["pacejka"][1][1], 1.4);
    EXPECT_EQ(sliding["scanners"].size(), 1u);

    // Every sensor once more in one list, each with what its observation carries.
    Srobot_description all;
    ASSERT_TRUE(parse_robot_description("lidar side at 0 0 0 range 3000\nscanner base at 0 0 30 beams 5\n"
                                        "camera eye at 0 0 50 size 16 8\n",
                                        "all", all, error))
        << error;
    const json sensors = json::parse(pilot_hello_line("zurido-run", 10, 1, &all))["sensors"];
    EXPECT_EQ(sensors, json::parse(R"([
        {"name":"side","kind":"lidar","group":"beams","readings":1,"array":false,"column":"side_mm","range_mm":3000.0},
        {"name":"base","kind":"scanner","group":"scans","readings":5,"array":true,"column":"scan_base","range_mm":10000.0},
        {"name":"eye","kind":"camera","group":"pictures","width":16,"height":8}])"));
}

// Lines cut from a stream that arrives in pieces of any size; never more than the limit held.
TEST(PilotMessages, LinesFromAStreamWithinTheLimit)
{
    const std::string stream = "one\r\ntwo\n" + std::string(20, 'x') + "\nthree\n" + std::string(9, 'y') + "\n" +
                               std::string(10, 'z') + "\nfour";
    const std::vector<std::string> expected = {"one", "two", "<too long>", "three", "yyyyyyyyy", "<too long>"};
    for (size_t piece : {1u, 2u, 3u, 7u, 64u}) {
        Cline_splitter lines(10);
        std::vector<std::string> got;
        size_t at = 0;
        while (at < stream.size()) {
            const size_t n = std::min({piece, lines.room(), stream.size() - at});
            ASSERT_GT(n, 0u);
            lines.feed(stream.data() + at, n);
            at += n;
            ASSERT_LE(lines.held(), 11u);
            std::string line;
            for (Cline_splitter::Eresult r; (r = lines.next(line)) != Cline_splitter::NONE;)
                got.push_back(r == Cline_splitter::LINE ? line : "<too long>");
        }
        EXPECT_EQ(got, expected) << "pieces of " << piece;
    }
}

// ---------------------------------------------------------------------------------------------
// zurido-run as a child process, and a client that speaks the protocol by hand.


class Runner_process {
public:
    Runner_process(const Scratch_dir& dir, const std::vector<std::string>& args) : dir_(dir)
    {
        test_support::copy_file(test_support::built_archive(), dir.file("sim.pk3"));
        std::vector<std::string> all{ZURIDO_RUN_BINARY};
        all.insert(all.end(), args.begin(), args.end());
        // A run before it in the same folder must not answer for it (`port`).
        std::remove(dir.file("stdout.txt").c_str());
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(dir.path().c_str()) != 0)
                _exit(126);
            const int o = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
            std::vector<char*> argv;
            for (std::string& a : all)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Runner_process()
    {
        if (pid_ > 0 && code_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Exit code, or -1 when it did not end within `seconds`.
    void signal(int number) { kill(pid_, number); }
    int wait(double seconds = 120)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (code_ < 0 && std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return code_;
    }
    std::string out() const { return test_support::read_file(dir_.file("stdout.txt")); }
    std::string err() const { return test_support::read_file(dir_.file("stderr.txt")); }
    /// The port a run started with `listen:0` says it listens on (0 when it does not say so
    /// within a minute). A port picked beforehand may be taken meanwhile by another test's run.
    unsigned port() const
    {
        const std::string said = "Autopilot link: listening on ";
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            const std::string text = out();
            const size_t at = text.find(said);
            const size_t eol = at == std::string::npos ? at : text.find('\n', at);
            if (eol != std::string::npos)
                return static_cast<unsigned>(std::stoul(text.substr(text.rfind(':', eol) + 1)));
            if (code_ >= 0 || waitpid(pid_, nullptr, WNOHANG) == pid_)
                return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }

private:
    const Scratch_dir& dir_;
    pid_t pid_ = -1;
    int code_ = -1;
};

class Client {
public:
    // Connects, retrying while the runner starts (slowly, in a sanitized build).
    bool connect_to(unsigned port, double seconds = 60)
    {
        sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(port));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); // a client started meanwhile must not hold it open
            if (connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0)
                return true;
            close(fd_);
            fd_ = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    ~Client() { hang_up(); }
    void hang_up()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    void send(const std::string& text) { ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())); }
    // The next line, or "" at the end of the stream or after 60 s.
    std::string line()
    {
        for (;;) {
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0)
                return "";
            char chunk[4096];
            const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                return "";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // The next `n` bytes after the lines read so far, or fewer at the end of the stream.
    std::string bytes(size_t n)
    {
        while (buffer_.size() < n) {
            pollfd p = {fd_, POLLIN, 0};
            char chunk[65536];
            const ssize_t got = poll(&p, 1, 60000) > 0 ? recv(fd_, chunk, sizeof chunk, 0) : 0;
            if (got <= 0)
                break;
            buffer_.append(chunk, static_cast<size_t>(got));
        }
        std::string out = buffer_.substr(0, n);
        buffer_.erase(0, out.size());
        return out;
    }
    json message()
    {
        const std::string l = line();
        return l.empty() ? json() : json::parse(l);
    }
    // The next message that is not an error; errors are collected.
    json next()
    {
        for (;;) {
            json m = message();
            if (!m.is_object() || m["type"] != "error")
                return m;
            errors.push_back(m["message"]);
        }
    }
    std::vector<std::string> errors;

private:
    int fd_ = -1;
    std::string buffer_;
};

std::string command(const json& observation, double steering, double throttle)
{
    return json{{"type", "command"}, {"step", observation["step"]}, {"steering", steering}, {"throttle", throttle}}.dump() +
           "\n";
}

size_t lines_in(const std::string& path)
{
    const std::string text = test_support::read_file(path);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Each bad input gets an error line back and one console line; the run goes on and its
// telemetry has a line for every step.
TEST(PilotLink, BadInputIsToldAndTheRunGoesOn)
{
    Scratch_dir dir;
    Runner_process run(dir, {"--pilot", "listen:0", "--time", "0.5", "--summary", "s.json"});
    const unsigned port = run.port();
    Client c;
    ASSERT_TRUE(c.connect_to(port));
    const json hello = c.message();
    ASSERT_EQ(hello["type"], "hello") << hello;
    EXPECT_EQ(hello["step_ms"], 10);
    c.send(R"({"type":"command","steering":0,"throttle":0})" "\n"); // not a hello
    c.send(R"({"type":"hello","name":"rude"})" "\n");
    json o = c.next();
    ASSERT_EQ(o["type"], "observation") << o;
    EXPECT_EQ(o["start"], true);
    EXPECT_EQ(c.errors.size(), 1u);

    const std::vector<std::string> bad = {
        "{not json\n",
        R"({"type":"command","steering":NaN,"throttle":0})" "\n",
        R"({"type":"command","steering":1e999,"throttle":0})" "\n",
        R"({"type":"command","throttle":0.5})" "\n",
        R"({"type":"command","steering":"left","throttle":0.5})" "\n",
        R"({"type":"fly"})" "\n",
        std::string(70000, 'x') + "\n",
        R"({"type":"hello","name":"again"})" "\n",
    };
    for (const std::string& b : bad) {
        c.send(b);
        o = c.next();
        ASSERT_EQ(o["type"], "observation") << o;
    }
    EXPECT_EQ(c.errors.size(), 1 + bad.size());
    // Out of range: limited, and said once.
    c.send(command(o, 5, 2));
    o = c.next();
    c.send(command(o, -5, 2));
    o = c.next();
    EXPECT_EQ(c.errors.size(), 2 + bad.size());
    while (o["type"] == "observation") {
        c.send(command(o, 0, 0.5));
        o = c.next();
    }
    EXPECT_EQ(o["type"], "end");
    EXPECT_EQ(o["reason"], "time");
    ASSERT_EQ(run.wait(), 0) << run.out();
    EXPECT_EQ(lines_in(dir.file("telemetry_file.csv")), 50u);
    const std::string out = run.out();
    for (const char* said : {"not valid JSON", "\"steering\" is missing",
                             "\"steering\" is not a number", "unknown message type \"fly\"", "line longer than 65536 bytes",
                             "hello again", "steering or throttle outside -1..1"})
        EXPECT_NE(out.find(std::string("Autopilot link: ") + said), std::string::npos) << said << "\n" << out;
    const json s = json::parse(test_support::read_file(dir.file("s.json")));
    EXPECT_EQ(s["pilot"]["name"], "rude");
    EXPECT_EQ(s["pilot"]["bad_messages"], static_cast<int>(1 + bad.size()));
}

TEST(PilotLink, NobodyComes)
{
    Scratch_dir dir;
    Runner_process run(dir, {"--pilot", "listen:0", "--pilot-wait", "0.3"});
    const unsigned port = run.port();
    EXPECT_EQ(run.wait(), 4);
    EXPECT_NE(run.out().find("No autopilot connected to 127.0.0.1:" + std::to_string(port) + " within 0.3 s.\n"),
              std::string::npos)
        << run.out();
}

TEST(PilotLink, DisconnectMidRunEndsItWithCompleteFiles)
{
    Scratch_dir dir;
    Runner_process run(dir, {"--pilot", "listen:0", "--summary", "s.json"});
    const unsigned port = run.port();
    Client c;
    ASSERT_TRUE(c.connect_to(port));
    c.message();
    c.send(R"({"type":"hello","name":"leaving"})" "\n");
    // The engagement observation and 30 steps, then the client goes away.
    for (int i = 0; i <= 30; ++i) {
        const json o = c.next();
        ASSERT_EQ(o["type"], "observation");
        c.send(command(o, 0, 1));
    }
    c.next();
    c.hang_up();
    EXPECT_EQ(run.wait(), 5);
    EXPECT_NE(run.out().find("Autopilot link: the autopilot disconnected; the run ends here.\n"), std::string::npos)
        << run.out();
    const json s = json::parse(test_support::read_file(dir.file("s.json")));
    EXPECT_EQ(s["stop_reason"], "autopilot lost");
    EXPECT_EQ(lines_in(dir.file("telemetry_file.csv")), s["steps"].get<size_t>());
    EXPECT_EQ(s["steps"], 31);
}

TEST(PilotLink, SilentAutopilotTimesOut)
{
    Scratch_dir dir;
    Runner_process run(dir, {"--pilot", "listen:0", "--pilot-timeout", "0.5"});
    const unsigned port = run.port();
    Client c;
    ASSERT_TRUE(c.connect_to(port));
    c.message();
    c.send(R"({"type":"hello"})" "\n");
    c.next(); // and no answer
    EXPECT_EQ(run.wait(), 5);
    EXPECT_NE(run.out().find("did not answer within"), std::string::npos) << run.out();
}

TEST(PilotLink, SecondAutopilotIsTurnedAway)
{
    Scratch_dir dir;
    Runner_process run(dir, {"--pilot", "listen:0", "--time", "0.3"});
    const unsigned port = run.port();
    Client first, second;
    ASSERT_TRUE(first.connect_to(port));
    first.message();
    first.send(R"({"type":"hello"})" "\n");
    json o = first.next();
    ASSERT_TRUE(second.connect_to(port));
    // The runner notices the second one while it waits for the first one's answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    first.send(command(o, 0, 0));
    const json refusal = second.message();
    EXPECT_EQ(refusal["type"], "error");
    EXPECT_NE(refusal["message"].get<std::string>().find("one at a time"), std::string::npos);
    EXPECT_EQ(second.line(), ""); // closed
    for (o = first.next(); o["type"] == "observation"; o = first.next())
        first.send(command(o, 0, 0));
    EXPECT_EQ(run.wait(), 0);
    EXPECT_NE(run.out().find("Autopilot link: a second autopilot was turned away.\n"), std::string::npos);
}

TEST(PilotLink, ResetPutsTheRobotBackAndEngagesAgain)
{
    Scratch_dir dir;
    Runner_process run(dir, {"--pilot", "listen:0", "--time", "3", "--trace", "t.csv"});
    const unsigned port = run.port();
    Client c;
    ASSERT_TRUE(c.connect_to(port));
    c.message();
    c.send(R"({"type":"hello"})" "\n");
    json o = c.next();
    for (int i = 0; i < 100; ++i) {
        c.send(command(o, 0.3, 1));
        o = c.next();
        ASSERT_EQ(o["start"], false);
    }
    EXPECT_GT(o["speed"].get<double>(), 1000);
    c.send("{\"type\":\"reset\"}\n");
    o = c.next();
    EXPECT_EQ(o["start"], true) << o; // engaged again: the design's start call
    c.send(command(o, 0, 0));
    o = c.next();
    EXPECT_EQ(o["start"], false);
    // Back at rest: under throttle 0 it stands still (nothing of the throttle before the reset
    // is left to drive it off).
    for (int i = 0; i < 20; ++i) {
        c.send(command(o, 0, 0));
        o = c.next();
        ASSERT_EQ(o["speed"], 0) << o;
    }
    c.send("{\"type\":\"close\"}\n");
    EXPECT_EQ(c.next()["type"], "end");
    EXPECT_EQ(run.wait(), 0) << run.out();
    // The trace shows the robot far from the start, then back there after the reset.
    std::istringstream trace(test_support::read_file(dir.file("t.csv")));
    std::string line;
    std::getline(trace, line);
    bool went_away = false, came_back = false;
    while (std::getline(trace, line)) {
        const double x = std::stod(line.substr(line.find(',') + 1));
        went_away = went_away || x < 8000;
        came_back = came_back || (went_away && x > 8590);
    }
    EXPECT_TRUE(went_away && came_back);
}

// The C++ example autopilot uses the built-in autopilot's arithmetic: its run's telemetry is
// the built-in autopilot's, byte for byte.
TEST(PilotLink, ExampleClientMatchesTheBuiltInAutopilot)
{
    Scratch_dir dir;
    {
        Runner_process built_in(dir, {"--laps", "2", "--telemetry", "built-in.csv"});
        ASSERT_EQ(built_in.wait(), 0);
    }
    Runner_process linked(dir, {"--pilot", "listen:0", "--laps", "2", "--telemetry", "linked.csv"});
    const unsigned port = linked.port();
    const std::string client =
        std::string("'" ZURIDO_WALL_FOLLOWER "' --port ") + std::to_string(port) + " > '" + dir.file("client.txt") + "'";
    ASSERT_EQ(std::system(client.c_str()), 0);
    ASSERT_EQ(linked.wait(), 0) << linked.out();
    EXPECT_NE(test_support::read_file(dir.file("client.txt")).find("2 laps"), std::string::npos);
    EXPECT_TRUE(test_support::read_file(dir.file("linked.csv")) == test_support::read_file(dir.file("built-in.csv")));
}

// A name of 200 characters is kept whole, however many bytes they take; console and summary
// stay valid UTF-8 and the console line stays one line.
TEST(PilotLink, NamesAreCutBetweenCharactersAndShownSafely)
{
    std::string smiles = "a";
    for (int i = 0; i < 250; ++i)
        smiles += "\xF0\x9F\x98\x80";
    struct Case {
        std::string name;
        std::string kept;    // in the summary
        std::string console; // between the quotes
    } cases[] = {
        {smiles, smiles.substr(0, 1 + 199 * 4), smiles.substr(0, 1 + 199 * 4)},
        {"two\nlines\x1B[2J", "two\nlines\x1B[2J", "two\\nlines\\x1B[2J"},
    };
    for (const Case& k : cases) {
        Scratch_dir dir;
        Runner_process run(dir, {"--pilot", "listen:0", "--time", "0.05", "--summary", "s.json"});
        const unsigned port = run.port();
        Client c;
        ASSERT_TRUE(c.connect_to(port));
        c.message();
        c.send(json{{"type", "hello"}, {"name", k.name}}.dump() + "\n");
        for (json o = c.next(); o["type"] == "observation"; o = c.next())
            c.send(command(o, 0, 0));
        ASSERT_EQ(run.wait(), 0) << run.out();
        const json s = json::parse(test_support::read_file(dir.file("s.json")));
        EXPECT_EQ(s["pilot"]["name"], k.kept);
        EXPECT_NE(run.out().find("Autopilot link: \"" + k.console + "\" connected.\n"), std::string::npos) << run.out();
    }
}

// However the run ends, the summary is complete JSON with the reason that fits, and the console
// says what happened in the documented words.
TEST(PilotLink, EveryWayOutWritesTheSummary)
{
    struct Case {
        const char* what;
        int code;
        const char* reason;
        const char* said;
    } cases[] = {
        {"nobody comes", 4, "no autopilot", "No autopilot connected to 127.0.0.1:PORT within 0.5 s.\n"},
        {"no hello", 5, "autopilot lost", "Autopilot link: the autopilot sent no hello within 0.5 s; the run ends here.\n"},
        {"gone before hello", 5, "autopilot lost",
         "Autopilot link: the autopilot disconnected before its hello; the run ends here.\n"},
        {"port in use", 1, "start failed", "Autopilot link: cannot listen on 127.0.0.1:PORT (Address already in use).\n"},
        {"no hello name", 0, "time", "Autopilot link: an autopilot without a name connected.\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Scratch_dir dir;
        unsigned port = 0; // any free one, but where the case takes one first
        int blocker = -1;
        if (std::string(k.what) == "port in use") {
            blocker = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in at = {};
            at.sin_family = AF_INET;
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
            ASSERT_EQ(listen(blocker, 1), 0);
            socklen_t size = sizeof at;
            ASSERT_EQ(getsockname(blocker, reinterpret_cast<sockaddr*>(&at), &size), 0);
            port = ntohs(at.sin_port);
        }
        Runner_process run(dir, {"--pilot", "listen:" + std::to_string(port), "--pilot-wait", "0.5", "--pilot-timeout",
                                 "0.5", "--time", "0.05", "--summary", "s.json", "--trace", "t.csv"});
        if (blocker < 0)
            port = run.port();
        Client c;
        const std::string what = k.what;
        if (what == "no hello" || what == "gone before hello" || what == "no hello name") {
            ASSERT_TRUE(c.connect_to(port));
            c.message();
            if (what == "gone before hello")
                c.hang_up();
            if (what == "no hello name") {
                c.send("{\"type\":\"hello\"}\n");
                for (json o = c.next(); o["type"] == "observation"; o = c.next())
                    c.send(command(o, 0, 0));
            }
        }
        EXPECT_EQ(run.wait(), k.code) << run.out();
        if (blocker >= 0)
            close(blocker);
        std::string said = k.said;
        if (said.find("PORT") != std::string::npos)
            said.replace(said.find("PORT"), 4, std::to_string(port));
        EXPECT_NE(run.out().find(said), std::string::npos) << run.out();
        const json s = json::parse(test_support::read_file(dir.file("s.json")));
        EXPECT_EQ(s["stop_reason"], k.reason);
        EXPECT_EQ(s["exit_code"], k.code);
        EXPECT_TRUE(s.contains("real_time_factor")) << s;
        EXPECT_EQ(s["options"]["pilot"], "127.0.0.1:" + std::to_string(port));
    }
}

// A stop request ends every wait at once, the client (if any) is told `interrupted`, and the
// files are complete. Each state is tried several times: a signal that lands just before a
// wait must end it too.
TEST(PilotLink, SigtermEndsEveryWaitPromptly)
{
    for (const char* state : {"connect", "hello", "answer", "answer", "answer", "answer", "answer"}) {
        SCOPED_TRACE(state);
        Scratch_dir dir;
        Runner_process run(dir, {"--pilot", "listen:0", "--pilot-wait", "600", "--pilot-timeout",
                                 "600", "--summary", "s.json", "--trace", "t.csv"});
        const unsigned port = run.port();
        Client c;
        const std::string s = state;
        if (s != "connect") {
            ASSERT_TRUE(c.connect_to(port));
            c.message();
        }
        if (s == "answer") {
            c.send("{\"type\":\"hello\"}\n");
            json o = c.next();
            for (int i = 0; i < 20; ++i) {
                c.send(command(o, 0, 1));
                o = c.next();
            }
        } else if (s == "connect") {
            // The runner is listening once the port refuses no more; do not connect.
            for (int i = 0; i < 6000 && run.out().find("listening on") == std::string::npos; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        run.signal(SIGTERM);
        if (s != "connect") {
            const json end = c.next();
            EXPECT_EQ(end["type"], "end") << end;
            EXPECT_EQ(end["reason"], "interrupted") << end;
        }
        // Far below the 600 s waits: woken by the signal.
        ASSERT_EQ(run.wait(60), 130) << run.out();
        const json summary = json::parse(test_support::read_file(dir.file("s.json")));
        EXPECT_EQ(summary["stop_reason"], "interrupted");
        const std::string trace = test_support::read_file(dir.file("t.csv"));
        EXPECT_EQ(trace.back(), '\n');
    }
}

// An answer to a step no observation has is dropped like a late one, and counted; the
// simulator waits on for the pending observation's answer.
TEST(PilotLink, AnswersToOtherStepsAreDroppedAndCounted)
{
    Scratch_dir dir;
    Runner_process run(dir, {"--pilot", "listen:0", "--time", "0.1", "--summary", "s.json"});
    const unsigned port = run.port();
    Client c;
    ASSERT_TRUE(c.connect_to(port));
    c.message();
    c.send("{\"type\":\"hello\"}\n");
    json o = c.next();
    c.send(command(o, 0, 0));
    o = c.next();
    for (const char* step : {"-3", "18446744073709551615", "-1"})
        c.send(std::string("{\"type\":\"command\",\"step\":") + step + ",\"steering\":1,\"throttle\":1}\n");
    c.send(command(o, 0, 0));
    for (o = c.next(); o["type"] == "observation"; o = c.next()) {
        EXPECT_EQ(o["speed"], 0); // the dropped full throttle was never used
        c.send(command(o, 0, 0));
    }
    ASSERT_EQ(run.wait(), 0) << run.out();
    const json s = json::parse(test_support::read_file(dir.file("s.json")));
    EXPECT_EQ(s["pilot"]["dropped_answers"], 3);
    EXPECT_EQ(s["pilot"]["bad_messages"], 0);
}

// As the document says: N steps, N + 1 observations; observation k carries the readings of
// the trace's line k - 1 and has the time of line k.
TEST(PilotLink, ObservationsLineUpWithTheTrace)
{
    Scratch_dir dir;
    Runner_process run(dir, {"--pilot", "listen:0", "--time", "0.3", "--trace", "t.csv"});
    const unsigned port = run.port();
    Client c;
    ASSERT_TRUE(c.connect_to(port));
    c.message();
    c.send("{\"type\":\"hello\"}\n");
    std::vector<json> seen;
    for (json o = c.next(); o["type"] == "observation"; o = c.next()) {
        seen.push_back(o);
        c.send(command(o, 0.2, 1));
    }
    ASSERT_EQ(run.wait(), 0) << run.out();
    std::istringstream trace(test_support::read_file(dir.file("t.csv")));
    std::vector<std::vector<double>> lines(1); // line 0: nothing measured yet
    std::string line;
    std::getline(trace, line);
    while (std::getline(trace, line)) {
        std::vector<double> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');)
            fields.push_back(cell.empty() ? 0 : std::stod(cell));
        lines.push_back(fields);
    }
    ASSERT_EQ(seen.size(), lines.size()); // steps + 1
    for (size_t k = 1; k < seen.size(); ++k) {
        EXPECT_EQ(seen[k]["time_ms"], static_cast<int>(lines[k][0])) << k;
        if (k >= 2) {
            EXPECT_NEAR(seen[k]["left"].get<double>(), lines[k - 1][8], 0.051) << k;
            EXPECT_NEAR(seen[k]["speed"].get<double>(), lines[k - 1][4], 0.051) << k;
        } else {
            EXPECT_EQ(seen[k]["left"], 0);
        }
        // Contact is measured after each step: unknown until the first has run.
        EXPECT_EQ(seen[k]["contact"].is_null(), k < 2) << k;
    }
    EXPECT_TRUE(seen[0]["contact"].is_null());
}

// A client that answers but never reads fills the socket: it is cut off after --pilot-timeout
// and the console says why.
TEST(PilotLink, ClientThatNeverReadsIsToldApart)
{
    Scratch_dir dir;
    Runner_process run(dir, {"--pilot", "listen:0", "--pilot-timeout", "0.5", "--summary", "s.json"});
    const unsigned port = run.port();
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 2048;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = false;
    for (int i = 0; i < 3000 && !(connected = connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(connected);
    // Answers without a step, as many as asked for, and nothing read.
    std::string answers = "{\"type\":\"hello\"}\n";
    for (int i = 0; i < 20000; ++i)
        answers += "{\"type\":\"command\",\"steering\":0,\"throttle\":0.3}\n";
    std::thread writer([&] { (void)!::send(fd, answers.data(), answers.size(), MSG_NOSIGNAL); });
    EXPECT_EQ(run.wait(), 5) << run.out();
    shutdown(fd, SHUT_RDWR);
    writer.join();
    close(fd);
    EXPECT_NE(run.out().find("Autopilot link: the autopilot stopped reading: nothing could be sent to it for 0.5 s; the "
                             "run ends here.\n"),
              std::string::npos)
        << run.out();
}

// Any listening address other than loopback is said on the console.
TEST(PilotLink, ListeningBeyondLoopbackIsSaid)
{
    for (const char* address : {"127.0.0.1", "0.0.0.0"}) {
        Scratch_dir dir;
        Runner_process run(dir, {"--pilot", "listen:0", "--pilot-address", address, "--pilot-wait", "0.1"});
        EXPECT_EQ(run.wait(), 4);
        EXPECT_EQ(run.out().find("Autopilot link: warning: ") != std::string::npos, std::string(address) == "0.0.0.0")
            << run.out();
    }
    EXPECT_FALSE(listen_address_is_open("localhost"));
    EXPECT_FALSE(listen_address_is_open("::1"));
    EXPECT_FALSE(listen_address_is_open("127.0.0.2"));
    EXPECT_TRUE(listen_address_is_open("::"));
    EXPECT_TRUE(listen_address_is_open("192.168.1.2"));
}

// IPv6 loopback: a client connects and drives.
TEST(PilotLink, ListensOnIpv6Loopback)
{
    const int probe = socket(AF_INET6, SOCK_STREAM, 0);
    if (probe < 0)
        GTEST_SKIP() << "no IPv6 here";
    close(probe);
    Scratch_dir dir;
    Runner_process run(dir, {"--pilot", "listen:0", "--pilot-address", "::1", "--time", "0.05"});
    std::string out;
    for (int i = 0; i < 3000 && (out = run.out()).find("listening on [::1]:") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const size_t at = out.find("listening on [::1]:");
    ASSERT_NE(at, std::string::npos) << out;
    const unsigned port = static_cast<unsigned>(std::stoul(out.substr(at + 19)));
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 to = {};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(static_cast<uint16_t>(port));
    to.sin6_addr = in6addr_loopback;
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string hello = "{\"type\":\"hello\"}\n";
    ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    // Answer every observation until the end.
    std::string buffer;
    char chunk[4096];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 60000), 0);
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        buffer.append(chunk, static_cast<size_t>(n));
        for (size_t nl; (nl = buffer.find('\n')) != std::string::npos; buffer.erase(0, nl + 1)) {
            const json m = json::parse(buffer.substr(0, nl));
            if (m["type"] == "observation") {
                const std::string answer = command(m, 0, 0);
                ASSERT_GT(::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL), 0);
            }
        }
    }
    close(fd);
    EXPECT_EQ(run.wait(), 0) << run.out();
}

struct Python_example_case {
    const char* client;
    const char* robot; ///< in robots/; empty: the design's
    unsigned step;
};

// Its name in the test list, the same in every build.
void PrintTo(const Python_example_case& c, std::ostream* os)
{
    const std::string client = c.client;
    *os << client.substr(0, client.find('.')) << "_" << (*c.robot ? c.robot : "design") << "_" << c.step << "ms";
}

class Python_example : public ::testing::TestWithParam<Python_example_case> {};

// A Python example laps the shipped track without touching a wall, the same way twice: the wall
// follower with the design's robot, the gap follower with the sliding car.
TEST_P(Python_example, LapsWithoutContactReproducibly)
{
    const Python_example_case& c = GetParam();
    const unsigned step = c.step;
    Scratch_dir dir;
    std::string telemetry[2];
    for (int i = 0; i < 2; ++i) {
        const std::string name = "run" + std::to_string(i);
        std::vector<std::string> options = {"--pilot", "listen:0", "--step", std::to_string(step),
                                            "--laps", "3", "--telemetry", name + ".csv", "--summary", name + ".json"};
        if (*c.robot)
            options.insert(options.end(), {"--robot", std::string(ZURIDO_SOURCE_DIR "/robots/") + c.robot + ".robot"});
        Runner_process run(dir, options);
        const unsigned port = run.port();
        const std::string client = std::string("python3 '" ZURIDO_SOURCE_DIR "/clients/python/") + c.client + "' --port " +
                                   std::to_string(port) + " > '" + dir.file(name + ".txt") + "' 2>&1";
        ASSERT_EQ(std::system(client.c_str()), 0) << test_support::read_file(dir.file(name + ".txt"));
        ASSERT_EQ(run.wait(), 0) << run.out();
        const json s = json::parse(test_support::read_file(dir.file(name + ".json")));
        EXPECT_EQ(s["laps"], 3);
        EXPECT_EQ(s["wall_contact"]["steps"], 0);
        std::printf("python example %s%s%s, %u ms steps: laps %s, %s x real time\n", c.client, *c.robot ? " with " : "",
                    c.robot, step, s["lap_times_s"].dump().c_str(), s["real_time_factor"].dump().c_str());
        telemetry[i] = test_support::read_file(dir.file(name + ".csv"));
    }
    EXPECT_TRUE(telemetry[0] == telemetry[1]) << "two runs with the Python example differ";
}

INSTANTIATE_TEST_SUITE_P(Clients, Python_example,
                         ::testing::Values(Python_example_case{"wall_follower.py", "", 10},
                                           Python_example_case{"wall_follower.py", "", 33},
                                           Python_example_case{"gap_follower.py", "tenth", 10}));

} // namespace

// ---------------------------------------------------------------------------------------------
// Races: several clients on one port, each driving its own robot.

namespace {

// A client that says hello (asking for `robot` unless it is -1), then answers every
// observation with a constant command until the run ends or it has answered `leave_after`.
struct Race_client {
    std::string name;
    int robot = -100; ///< -100: asks for none
    int leave_after = -1;
    int close_after = -1;            ///< sends close instead of its answer to this observation
    double throttle = 0.3;
    std::vector<json> first;         ///< its first three observations
    std::atomic<bool> greeted{false}; ///< the simulator's hello came: it took this client
    json race;       ///< the race message
    json end;        ///< the end message, if one came
    std::vector<std::string> errors;
    int observations = 0;

    void drive(unsigned port)
    {
        Client c;
        if (!c.connect_to(port))
            return;
        const json hello = c.message();
        greeted = true;
        if (hello["robots"].is_null())
            return;
        json mine = {{"type", "hello"}, {"name", name}};
        if (robot != -100)
            mine["robot"] = robot;
        c.send(mine.dump() + "\n");
        for (;;) {
            const json m = c.next();
            if (!m.is_object() || m["type"] == "end") {
                end = m;
                break;
            }
            if (m["type"] == "race") {
                race = m;
                continue;
            }
            if (leave_after >= 0 && observations == leave_after)
                break;
            if (first.size() < 3)
                first.push_back(m);
            if (close_after >= 0 && observations == close_after) {
                c.send("{\"type\":\"close\"}\n");
                continue;
            }
            ++observations;
            c.send(command(m, 0, throttle));
        }
        errors = c.errors;
    }
};

// Starts each client on its own thread, in the order given: the next once the simulator has
// taken the one before (its hello came), so that the order they connect in is the order given.
void drive_all(std::vector<Race_client>& clients, unsigned port)
{
    std::vector<std::thread> threads;
    for (Race_client& c : clients) {
        threads.emplace_back([&c, port] { c.drive(port); });
        for (int i = 0; i < 6000 && !c.greeted; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (std::thread& t : threads)
        t.join();
}

// `client` connects first, then the C++ wall follower drives robot 0 (its output into `out`);
// returns the wall follower's exit status once both are done.
int against_wall_follower(Race_client& client, unsigned port, const std::string& out)
{
    std::thread first([&] { client.drive(port); });
    for (int i = 0; i < 6000 && !client.greeted; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string command =
        std::string("'" ZURIDO_WALL_FOLLOWER "' --port ") + std::to_string(port) + " --robot 0 > '" + out + "'";
    const int status = std::system(command.c_str());
    first.join();
    return status;
}

} // namespace

// Clients that ask for robots get them whatever order they came in, so the run is the same
// byte for byte; the race message names each client's robot and the field.
TEST(PilotRace, RobotsAsAskedWhateverTheOrder)
{
    std::vector<std::string> traces;
    for (bool reversed : {false, true}) {
        Scratch_dir dir;
        Runner_process run(dir, {"--pilot", "listen:0", "--robots", "3", "--pilots", "2",
                                 "--time", "1", "--trace", "t.csv", "--summary", "s.json"});
        const unsigned port = run.port();
        std::vector<Race_client> clients(2);
        clients[reversed ? 1 : 0].name = "first";
        clients[reversed ? 1 : 0].robot = 1;
        clients[reversed ? 0 : 1].name = "second";
        clients[reversed ? 0 : 1].robot = 0;
        drive_all(clients, port);
        ASSERT_EQ(run.wait(), 0) << run.out() << run.err();
        for (const Race_client& c : clients) {
            EXPECT_EQ(c.race["robot"], c.robot) << c.name;
            ASSERT_EQ(c.race["field"].size(), 3u);
            EXPECT_EQ(c.race["field"][2]["driver"], "built-in");
            EXPECT_EQ(c.race["field"][c.robot]["name"], c.name);
            EXPECT_EQ(c.end["reason"], "time");
            EXPECT_TRUE(c.errors.empty());
        }
        const json s = json::parse(test_support::read_file(dir.file("s.json")));
        EXPECT_EQ(s["robots"][1]["name"], "first");
        EXPECT_EQ(s["robots"][1]["driver"], "link");
        EXPECT_EQ(s["robots"][1]["pilot"]["observations"], 101);
        EXPECT_EQ(s["robots"][2]["driver"], "built-in");
        EXPECT_NE(run.out().find("Autopilot link: \"first\" drives robot 1.\n"), std::string::npos) << run.out();
        traces.push_back(test_support::read_file(dir.file("t.csv")));
    }
    EXPECT_TRUE(traces[0] == traces[1]) << "the order the clients connected in changed the run";
}

// A request that cannot be met is told in an error line; the client drives the next free robot.
TEST(PilotRace, RequestsThatCannotBeMet)
{
    struct Case {
        const char* robots;
        const char* pilots;
        std::vector<int> asked;
        std::vector<int> given;
        const char* told; ///< in the error line of the client that did not get its robot
    } cases[] = {
        {"2", "2", {5, -100}, {0, 1}, "there is no robot 5 (robots 0 to 1)"},
        {"2", "2", {-3, 0}, {1, 0}, "there is no robot -3 (robots 0 to 1)"},
        {"2", "2", {1, 1}, {1, 0}, "robot 1 is taken by another autopilot"},
        {"3", "1", {2}, {0}, "robot 2 is driven by the built-in autopilot (linked: robots 0 to 0)"},
    };
    for (const Case& k : cases) {
        Scratch_dir dir;
        Runner_process run(dir, {"--pilot", "listen:0", "--robots", k.robots, "--pilots", k.pilots,
                                 "--time", "0.2"});
        const unsigned port = run.port();
        std::vector<Race_client> clients(k.asked.size());
        for (size_t i = 0; i < clients.size(); ++i) {
            clients[i].name = "c" + std::to_string(i);
            clients[i].robot = k.asked[i];
        }
        drive_all(clients, port);
        ASSERT_EQ(run.wait(), 0) << run.out() << run.err();
        bool told = false;
        for (size_t i = 0; i < clients.size(); ++i) {
            EXPECT_EQ(clients[i].race["robot"], k.given[i]) << k.told;
            for (const std::string& e : clients[i].errors)
                told = told || e.find(k.told) != std::string::npos;
        }
        EXPECT_TRUE(told) << k.told;
        EXPECT_NE(run.out().find(k.told), std::string::npos) << run.out();
    }
}

// A client that leaves mid-race retires its robot; the race goes on and ends as it should,
// with every file complete.
TEST(PilotRace, ClientThatLeavesRetiresOnlyItsRobot)
{
    Scratch_dir dir;
    Runner_process run(dir, {"--pilot", "listen:0", "--robots", "2", "--laps", "1",
                             "--summary", "s.json"});
    const unsigned port = run.port();
    std::vector<Race_client> clients(1);
    clients[0].name = "leaver";
    clients[0].robot = 1;
    clients[0].leave_after = 30;
    ASSERT_EQ(against_wall_follower(clients[0], port, dir.file("client.txt")), 0);
    ASSERT_EQ(run.wait(), 0) << run.out();
    EXPECT_NE(run.out().find("Autopilot link: robot 1: the autopilot disconnected; it retires.\n"), std::string::npos)
        << run.out();
    EXPECT_NE(test_support::read_file(dir.file("client.txt")).find("the run ended (laps)"), std::string::npos);
    const json s = json::parse(test_support::read_file(dir.file("s.json")));
    EXPECT_EQ(s["stop_reason"], "laps");
    EXPECT_EQ(s["robots"][1]["retired"], "the autopilot disconnected");
    EXPECT_EQ(s["robots"][0]["laps"], 1);
    EXPECT_EQ(s["standings"], json::array({0, 1}));
    EXPECT_EQ(lines_in(dir.file("telemetry_file_robot1.csv")), s["steps"].get<size_t>());
}

// A client lost early decides how the race ends, even when the last one to retire closes;
// every observation of a race carries the race's fields, the first two unmeasured.
TEST(PilotRace, LostClientThenClosingOneEndsAsLost)
{
    Scratch_dir dir;
    Runner_process run(dir, {"--pilot", "listen:0", "--robots", "2", "--time", "30",
                             "--summary", "s.json"});
    const unsigned port = run.port();
    std::vector<Race_client> clients(2);
    clients[0].name = "leaver";
    clients[0].robot = 0;
    clients[0].leave_after = 300;
    clients[1].name = "closer";
    clients[1].robot = 1;
    clients[1].close_after = 400;
    drive_all(clients, port);
    EXPECT_EQ(run.wait(), 5) << run.out();
    const json s = json::parse(test_support::read_file(dir.file("s.json")));
    EXPECT_EQ(s["stop_reason"], "autopilot lost");
    EXPECT_EQ(s["exit_code"], 5);
    EXPECT_TRUE(clients[1].end.is_object() && clients[1].end["reason"] == "autopilot closed") << clients[1].end;

    for (const Race_client& c : clients) {
        ASSERT_EQ(c.first.size(), 3u);
        for (int k = 0; k < 3; ++k) {
            const json& o = c.first[static_cast<size_t>(k)];
            SCOPED_TRACE(o.dump());
            for (const char* field : {"robot_contact", "robot_clearance", "nearest_robot", "position"})
                EXPECT_TRUE(o.contains(field)) << field;
            EXPECT_EQ(o["position"], c.robot + 1); // no laps yet: the grid's order
            if (k < 2)
                EXPECT_TRUE(o["robot_contact"].is_null() && o["nearest_robot"].is_null());
            else
                EXPECT_TRUE(o["robot_contact"].is_boolean());
        }
    }
}

// A robot that finished stops counting: the run's own laps are robot 0's counted ones, in the
// summary and on the console, also when the race runs on to its time behind it.
TEST(PilotRace, LapsAfterTheFinishDoNotCount)
{
    Scratch_dir dir;
    Runner_process run(dir, {"--pilot", "listen:0", "--robots", "2", "--laps", "1",
                             "--time", "14", "--summary", "s.json"});
    const unsigned port = run.port();
    // Robot 1 stands still and never crosses the line: the race runs on to its time.
    std::vector<Race_client> clients(1);
    clients[0].name = "parked";
    clients[0].robot = 1;
    clients[0].throttle = 0;
    ASSERT_EQ(against_wall_follower(clients[0], port, dir.file("client.txt")), 0);
    ASSERT_EQ(run.wait(), 0) << run.out();
    const json s = json::parse(test_support::read_file(dir.file("s.json")));
    EXPECT_EQ(s["stop_reason"], "time");
    EXPECT_EQ(s["robots"][0]["laps"], 1);
    EXPECT_EQ(s["laps"], 1);
    EXPECT_EQ(s["lap_times_s"], s["robots"][0]["lap_times_s"]);
    EXPECT_EQ(s["best_lap_s"], s["robots"][0]["best_lap_s"]);
    EXPECT_NE(run.out().find("Run: 1 laps, best "), std::string::npos) << run.out();
    // Robot 0 drove on: its later laps are printed as they come, not counted.
    EXPECT_NE(run.out().find("\n#2 "), std::string::npos) << run.out();
}

// One client drives a whole batch: one message each way a step, arrays over the robots; a
// reset is per robot; what cannot be used is told, naming the robot, and the others go on.
TEST(PilotBatch, OneMessageAStepForEveryRobot)
{
    Scratch_dir dir;
    Runner_process run(dir, {"--pilot", "listen:0", "--robots", "3", "--apart", "--seed", "2",
                             "--time", "0.5", "--summary", "s.json", "--trace", "t.csv"});
    const unsigned port = run.port();
    Client c;
    ASSERT_TRUE(c.connect_to(port));
    const json hello = c.message();
    EXPECT_EQ(hello["robots"], 3);
    c.send(R"({"type":"hello","name":"learner","batch":true})" "\n");
    const json batch = c.next();
    EXPECT_EQ(batch["type"], "batch");
    EXPECT_EQ(batch["robots"], 3);
    auto answer = [&](const json& o, const json& steering, const json& throttle, const json& reset) {
        c.send(json{{"type", "commands"}, {"step", o["step"]}, {"steering", steering}, {"throttle", throttle},
                    {"reset", reset}}
                   .dump() +
               "\n");
    };
    json o = c.next();
    ASSERT_EQ(o["type"], "observations");
    EXPECT_EQ(o["step"], 0);
    EXPECT_EQ(o["start"], json::array({true, true, true}));
    EXPECT_EQ(o["left"].size(), 3u);
    EXPECT_EQ(o["contact"], json::array({nullptr, nullptr, nullptr}));
    answer(o, {0, 0, 0}, {1, 1, 1}, json::array());
    for (int k = 1; k < 20; ++k) {
        o = c.next();
        ASSERT_EQ(o["step"], k);
        EXPECT_EQ(o["start"], json::array({false, false, false}));
        answer(o, {0, 0, 0}, {1, 1, 1}, json::array());
    }
    // Robot 1 back to the start: its next observation starts, the others drive on.
    o = c.next();
    answer(o, {0, 0, 0}, {1, 1, 1}, {1});
    o = c.next();
    EXPECT_EQ(o["start"], json::array({false, true, false}));
    EXPECT_EQ(o["speed"][1], 0);
    EXPECT_GT(o["speed"][0].get<double>(), 0);
    // A command that is not a number and a reset of a robot that does not exist: told, and the
    // other robots' commands are used.
    c.send(json{{"type", "commands"}, {"step", o["step"]}, {"steering", {0, "left", 0}}, {"throttle", {1, 1, 1}},
                {"reset", {7}}}
               .dump() +
           "\n");
    o = c.next();
    ASSERT_EQ(o["type"], "observations");
    EXPECT_EQ(c.errors.size(), 2u);
    EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), "robot 1: steering is not a number"), c.errors.end());
    EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), "reset: there is no robot 7 in the batch (robots 0 to 2)"),
              c.errors.end());
    // Arrays of the wrong length cannot be used at all: the observation is used up.
    answer(o, {0, 0}, {1, 1}, json::array());
    o = c.next();
    ASSERT_EQ(o["type"], "observations");
    EXPECT_EQ(c.errors.back(), "\"steering\" has 2 values for 3 robots");
    while (o["type"] == "observations") {
        answer(o, {0, 0, 0}, {1, 1, 1}, json::array());
        o = c.next();
    }
    EXPECT_EQ(o["type"], "end");
    EXPECT_EQ(o["reason"], "time");
    EXPECT_EQ(run.wait(), 0) << run.out();
    const json s = json::parse(test_support::read_file(dir.file("s.json")));
    EXPECT_EQ(s["robots"][2]["driver"], "link");
    EXPECT_EQ(s["robots"][2]["name"], "learner");
    EXPECT_EQ(s["pilot"]["observations"], 50); // one before each of the 50 steps
    EXPECT_EQ(s["pilot"]["bad_messages"], 3);
    EXPECT_NE(run.out().find("Autopilot link: \"learner\" drives robots 0 to 2 as a batch.\n"), std::string::npos);
}

// Seeds, saves and restores as the parser reads them, for one robot and for a batch.
TEST(PilotMessages, SeedsSavesAndRestores)
{
    const std::string bad_seed = "\"seed\" is not a whole number from 0 to 18446744073709551615";
    struct Case {
        const char* line;
        Epilot_message kind;
        bool has_seed;
        std::uint64_t seed;
        long long state;
        std::string error; // empty: read
    } cases[] = {
        {R"({"type":"reset","seed":7})", Epilot_message::RESET, true, 7, -1, ""},
        {R"({"type":"reset","seed":7.0})", Epilot_message::RESET, true, 7, -1, ""},
        {R"({"type":"reset","seed":18446744073709551615})", Epilot_message::RESET, true, 18446744073709551615ull, -1, ""},
        {R"({"type":"reset","seed":null})", Epilot_message::RESET, false, 0, -1, ""},
        {R"({"type":"reset","seed":-1})", Epilot_message::RESET, false, 0, -1, bad_seed},
        {R"({"type":"reset","seed":1.5})", Epilot_message::RESET, false, 0, -1, bad_seed},
        {R"({"type":"reset","seed":"7"})", Epilot_message::RESET, false, 0, -1, bad_seed},
        {R"({"type":"save"})", Epilot_message::SAVE, false, 0, -1, ""},
        {R"({"type":"restore","state":3})", Epilot_message::RESTORE, false, 0, 3, ""},
        {R"({"type":"restore"})", Epilot_message::RESTORE, false, 0, -1, "\"state\" is missing or not a whole number"},
        {R"({"type":"restore","state":"3"})", Epilot_message::RESTORE, false, 0, -1,
         "\"state\" is missing or not a whole number"},
    };
    for (const Case& c : cases) {
        Spilot_message m;
        std::string error;
        EXPECT_EQ(parse_pilot_message(c.line, m, error), c.error.empty()) << c.line;
        EXPECT_EQ(error, c.error) << c.line;
        if (!c.error.empty())
            continue;
        EXPECT_EQ(m.kind, c.kind) << c.line;
        EXPECT_EQ(m.has_seed, c.has_seed) << c.line;
        EXPECT_EQ(m.seed, c.seed) << c.line;
        EXPECT_EQ(m.state, c.state) << c.line;
    }

    // A batch's reset entries: a robot's number, or the robot with a seed; a bad seed costs
    // that robot its reset only.
    Sbatch_commands b;
    std::string error;
    std::vector<std::string> notices;
    ASSERT_TRUE(parse_batch_commands(
        R"({"type":"commands","steering":[0,0,0],"throttle":[0,0,0],"reset":[0,{"robot":1,"seed":9},{"robot":2,"seed":-4},{"seed":1}]})",
        3, b, error, notices));
    EXPECT_EQ(b.resets, (std::vector<int>{0, 1}));
    EXPECT_EQ(b.seeded, (std::vector<bool>{false, true}));
    EXPECT_EQ(b.seeds[1], 9u);
    EXPECT_EQ(notices, (std::vector<std::string>{"reset: robot 2: " + bad_seed,
                                                 "reset: there is no robot null in the batch (robots 0 to 2)"}));
    ASSERT_TRUE(parse_batch_commands(R"({"type":"save"})", 3, b, error, notices));
    EXPECT_TRUE(b.save);

    // Commands as bytes: base64 of a float32 steering and throttle per robot (0.5 and 1, then
    // -2 and not a number: limited, and unusable).
    notices.clear();
    ASSERT_TRUE(parse_batch_commands(R"({"type":"commands","step":4,"actions":"AAAAPwAAgD8AAADAAADAfw=="})", 2, b,
                                     error, notices));
    EXPECT_EQ(b.steering, (std::vector<irr::f32>{0.5f, -1.0f}));
    EXPECT_EQ(b.throttle[0], 1.0f);
    EXPECT_EQ(b.usable, (std::vector<bool>{true, false}));
    EXPECT_TRUE(b.limited);
    EXPECT_EQ(notices, (std::vector<std::string>{"robot 1: throttle is not a number"}));
    const struct {
        const char* line;
        const char* error;
    } refused[] = {
        {R"({"type":"commands","actions":"AAAAPwAAgD8="})", "\"actions\" holds 8 bytes for 2 robots (8 each)"},
        {R"({"type":"commands","actions":"AAAAPwAAgD8AAADAAADAf="})", "\"actions\" is not base64 text"},
        {R"({"type":"commands","actions":"AAAAPwAAgD8AAADAAADAf=w="})", "\"actions\" is not base64 text"},
        {R"({"type":"commands","actions":"AAAAPwAAgD8AAA DAAADAfw=="})", "\"actions\" is not base64 text"},
        {R"({"type":"commands","actions":[0.5,1,0,0]})", "\"actions\" is not base64 text"},
        {R"({"type":"commands","actions":"AAAAPwAAgD8AAADAAADAfw==","steering":[0,0]})",
         "\"actions\" and \"steering\" or \"throttle\" in one answer: give one form"},
    };
    for (const auto& r : refused) {
        EXPECT_FALSE(parse_batch_commands(r.line, 2, b, error, notices)) << r.line;
        EXPECT_EQ(error, r.error) << r.line;
    }
    ASSERT_TRUE(parse_batch_commands(R"({"type":"save"})", 3, b, error, notices));
    ASSERT_TRUE(parse_batch_commands(R"({"type":"restore","state":12})", 3, b, error, notices));
    EXPECT_TRUE(b.restore);
    EXPECT_EQ(b.state, 12);
}

namespace {

// An observation without what differs between two runs of the same robot: its number and time.
json without_clock(json o)
{
    o.erase("step");
    o.erase("time_ms");
    return o;
}

// Commands that turn both ways and vary the throttle, from the number of observations since a
// robot's start (`k`) and a variant.
double steer(int k, int variant) { return 0.6 * std::sin(k / (5.0 + variant)); }
double drive(int k, int variant) { return k % (9 + variant) < 6 ? 1.0 : -0.3; }

// Connects to the runner on `port` and answers its hello with `ours`: the runner's hello, or
// null when nobody listened.
json join(Client& c, unsigned port, const std::string& ours = R"({"type":"hello"})")
{
    if (!c.connect_to(port))
        return json();
    const json hello = c.message();
    c.send(ours + "\n");
    return hello;
}

// One robot driven through `steps` observations with the commands of `variant`.
void drive_one(Client& c, int steps, int variant)
{
    for (int k = 0; k < steps; ++k) {
        const json o = c.next();
        c.send(command(o, steer(k, variant), drive(k, variant)));
    }
}

// From a save at `at_save`: one branch, a restore and another branch that differs, a restore
// and the first branch again, line for line. `branch(first line, variant)` drives one.
void expect_branches_repeat(Client& c, const std::string& at_save, long long state,
                            const std::function<std::vector<std::string>(const std::string&, int)>& branch)
{
    const std::vector<std::string> one = branch(at_save, 0);
    c.send(json{{"type", "restore"}, {"state", state}}.dump() + "\n");
    const std::vector<std::string> other = branch(c.line(), 2);
    EXPECT_EQ(other.front(), at_save);
    EXPECT_NE(other.back(), one.back());
    c.send(json{{"type", "restore"}, {"state", state}}.dump() + "\n");
    EXPECT_EQ(branch(c.line(), 0), one);
}

} // namespace

// A reset with a seed makes the robot a new run with that seed: every observation after it as
// in a run started with --seed, only the numbers and times going on. The first run drives
// elsewhere first, with another seed.
TEST(PilotLink, SeededResetRunsAsANewRun)
{
    const int length = 80;
    std::vector<json> fresh;
    {
        Scratch_dir dir;
        Runner_process run(dir, {"--pilot", "listen:0", "--seed", "7", "--time", "5"});
        const unsigned port = run.port();
        Client c;
        ASSERT_TRUE(join(c, port).is_object());
        for (int k = 0; k < length; ++k) {
            const json o = c.next();
            ASSERT_EQ(o["type"], "observation");
            fresh.push_back(without_clock(o));
            c.send(command(o, steer(k, 0), drive(k, 0)));
        }
        c.send("{\"type\":\"close\"}\n");
        EXPECT_EQ(run.wait(), 0) << run.out();
    }
    Scratch_dir dir;
    Runner_process run(dir, {"--pilot", "listen:0", "--seed", "3", "--time", "5"});
    const unsigned port = run.port();
    Client c;
    ASSERT_TRUE(join(c, port).is_object());
    drive_one(c, 57, 3);
    json o = c.next();
    EXPECT_GT(o["speed"].get<double>(), 100);
    c.send(R"({"type":"reset","seed":7})" "\n");
    for (int k = 0; k < length; ++k) {
        o = c.next();
        ASSERT_EQ(o["type"], "observation");
        ASSERT_EQ(without_clock(o), fresh[static_cast<size_t>(k)]) << "observation " << k << " after the reset";
        c.send(command(o, steer(k, 0), drive(k, 0)));
    }
    c.send("{\"type\":\"close\"}\n");
    EXPECT_EQ(run.wait(), 0) << run.out();
}

// In a batch too, robot by robot: robots 1 and 2, reset with seed 9 at different steps after
// driving otherwise, then run as robot 0 of a run with --seed 9, observation for observation.
TEST(PilotBatch, SeededResetRunsAsANewRun)
{
    Scratch_dir dir;
    Runner_process run(dir, {"--pilot", "listen:0", "--robots", "3", "--apart", "--seed", "9",
                             "--time", "5"});
    const unsigned port = run.port();
    Client c;
    ASSERT_TRUE(join(c, port, R"({"type":"hello","batch":true})").is_object());
    ASSERT_EQ(c.next()["type"], "batch");
    const int length = 70;
    std::vector<std::vector<json>> rows(3);
    int since[3] = {0, 0, 0}; // observations since each robot's start
    bool counting[3] = {true, false, false};
    const int reset_at[3] = {-1, 15, 41};
    for (int step = 0; step < reset_at[2] + 2 + length; ++step) {
        const json o = c.next();
        ASSERT_EQ(o["type"], "observations") << o;
        json steering = json::array(), throttle = json::array(), reset = json::array();
        for (int i = 0; i < 3; ++i) {
            if (step == reset_at[i] + 1) {
                counting[i] = true;
                since[i] = 0;
            }
            json row = json::object();
            for (auto f = o.begin(); f != o.end(); ++f)
                if (f.value().is_array())
                    row[f.key()] = f.value()[static_cast<size_t>(i)];
            if (counting[i] && since[i] < length)
                rows[static_cast<size_t>(i)].push_back(row);
            const int k = since[i]++;
            steering.push_back(counting[i] ? steer(k, 0) : steer(k, i));
            throttle.push_back(counting[i] ? drive(k, 0) : drive(k, i));
            if (step == reset_at[i])
                reset.push_back(json{{"robot", i}, {"seed", 9}});
        }
        c.send(json{{"type", "commands"}, {"step", o["step"]}, {"steering", steering}, {"throttle", throttle},
                    {"reset", reset}}
                   .dump() +
               "\n");
    }
    c.send("{\"type\":\"close\"}\n");
    EXPECT_EQ(run.wait(), 0) << run.out();
    ASSERT_EQ(rows[0].size(), static_cast<size_t>(length));
    for (int i = 1; i < 3; ++i) {
        ASSERT_EQ(rows[static_cast<size_t>(i)].size(), static_cast<size_t>(length));
        for (int k = 0; k < length; ++k)
            ASSERT_EQ(rows[static_cast<size_t>(i)][static_cast<size_t>(k)], rows[0][static_cast<size_t>(k)])
                << "robot " << i << ", observation " << k << " after its reset";
    }
}

// A run saved at one observation and restored later goes on byte for byte as after the save,
// whatever happened in between; an id that was never given is refused and the run goes on. The
// trace keeps both branches: its time goes back where the second one starts.
TEST(PilotLink, RestoredRunGoesOnAsAfterTheSave)
{
    Scratch_dir dir;
    Runner_process run(dir, {"--pilot", "listen:0", "--seed", "4", "--time", "5", "--trace", "t.csv"});
    const unsigned port = run.port();
    Client c;
    ASSERT_TRUE(join(c, port).is_object());
    drive_one(c, 30, 1);
    const std::string at_save = c.line();
    c.send(R"({"type":"save"})" "\n");
    const json saved = c.next();
    ASSERT_EQ(saved["type"], "saved") << saved;
    const long long state = saved["state"];
    // Driven one way after the save, then another way after the restore, then the first way again.
    auto branch = [&](const std::string& first, int variant) {
        std::vector<std::string> lines{first};
        for (int k = 0; k < 60; ++k) {
            const json seen = json::parse(lines.back());
            c.send(k == 20 ? std::string(R"({"type":"reset","seed":5})" "\n") : command(seen, steer(k, variant), drive(k, variant)));
            lines.push_back(c.line());
        }
        return lines;
    };
    expect_branches_repeat(c, at_save, state, branch);
    // Never given: refused, and that observation is used up.
    c.send(R"({"type":"restore","state":99})" "\n");
    EXPECT_EQ(c.next()["type"], "observation");
    EXPECT_EQ(c.errors, (std::vector<std::string>{"there is no saved state 99 (the last 64 are kept)"}));
    c.send("{\"type\":\"close\"}\n");
    EXPECT_EQ(run.wait(), 0) << run.out();
    std::istringstream trace(test_support::read_file(dir.file("t.csv")));
    std::string line;
    std::getline(trace, line);
    int back = 0;
    double last = -1;
    while (std::getline(trace, line)) {
        const double t = std::stod(line);
        back += t <= last;
        last = t;
    }
    EXPECT_EQ(back, 2); // two branches after the first
}

// A batch's state is the whole batch's: every robot back, pending resets included.
TEST(PilotBatch, RestoredBatchGoesOnAsAfterTheSave)
{
    Scratch_dir dir;
    Runner_process run(dir, {"--pilot", "listen:0", "--robots", "2", "--apart", "--time", "5"});
    const unsigned port = run.port();
    Client c;
    ASSERT_TRUE(join(c, port, R"({"type":"hello","batch":true})").is_object());
    ASSERT_EQ(c.next()["type"], "batch");
    auto answer = [&](const json& o, int k, int variant, const json& reset) {
        c.send(json{{"type", "commands"}, {"step", o["step"]}, {"steering", {steer(k, variant), -steer(k, variant)}},
                    {"throttle", {drive(k, variant), 1}}, {"reset", reset}}
                   .dump() +
               "\n");
    };
    for (int k = 0; k < 25; ++k)
        answer(c.next(), k, 1, k == 24 ? json::array({json{{"robot", 1}, {"seed", 3}}}) : json::array());
    const std::string at_save = c.line(); // robot 1's start observation
    EXPECT_EQ(json::parse(at_save)["start"], json::array({false, true}));
    c.send(R"({"type":"save"})" "\n");
    const long long state = c.next()["state"];
    auto branch = [&](const std::string& first, int variant) {
        std::vector<std::string> lines{first};
        for (int k = 0; k < 40; ++k) {
            answer(json::parse(lines.back()), k, variant, k == 30 ? json::array({0}) : json::array());
            lines.push_back(c.line());
        }
        return lines;
    };
    expect_branches_repeat(c, at_save, state, branch);
    c.send("{\"type\":\"close\"}\n");
    EXPECT_EQ(run.wait(), 0) << run.out();
    EXPECT_TRUE(c.errors.empty()) << c.errors.front();
}

std::string base64(const std::string& bytes)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        unsigned g = 0;
        for (size_t k = 0; k < 3; ++k)
            g = g << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (size_t c = 0; c < 4; ++c)
            text += c <= n ? digits[g >> (6 * (3 - c)) & 63] : '=';
    }
    return text;
}

// Every number as the float32 it stands for: the JSON text gives 9 digits of it.
json as_floats(json j)
{
    if (j.is_number())
        return static_cast<double>(j.get<float>());
    if (j.is_structured())
        for (json& v : j)
            v = as_floats(v);
    return j;
}

// The binary form carries the run the JSON form does, number for number: two runs of the same
// batch, one client reading JSON and answering with arrays, the other reading bytes and
// answering with base64, each robot's way with a reset and a wall contact on the way; for the
// design's robot and for one with a scan and single beams.
TEST(PilotBatch, BinaryFormCarriesTheSameRun)
{
    for (const std::string robot : {"", ZURIDO_SOURCE_DIR "/robots/scanner.robot"}) {
        SCOPED_TRACE(robot.empty() ? "the design's robot" : robot);
        Scratch_dir dirs[2];
        std::vector<json> runs[2];
        for (int binary = 0; binary < 2; ++binary) {
            std::vector<std::string> args{"--pilot", "listen:0", "--robots", "2", "--apart",
                                          "--seed", "3", "--time", "2"};
            if (!robot.empty())
                args.insert(args.end(), {"--robot", robot});
            Runner_process run(dirs[binary], args);
            const unsigned port = run.port();
            Client c;
            ASSERT_TRUE(join(c, port, binary ? R"({"type":"hello","batch":true,"binary":true})"
                                             : R"({"type":"hello","batch":true})")
                            .is_object());
            const json batch = c.next();
            ASSERT_EQ(batch["type"], "batch");
            EXPECT_EQ(batch.contains("fields"), binary == 1);
            for (int k = 0;; ++k) {
                json o = c.next();
                if (o["type"] != "observations")
                    break;
                if (binary) {
                    // The arrays in the order the batch message gave, robot after robot.
                    const std::string data = c.bytes(o["bytes"].get<size_t>());
                    size_t at = 0;
                    for (const json& f : batch["fields"]) {
                        const std::string name = f["name"], type = f["type"];
                        const size_t per = f["per_robot"], size = type == "<f4" || type == "<u4" ? 4 : 1;
                        ASSERT_LE(at + 2 * per * size, data.size()) << name;
                        json values = json::array();
                        for (size_t i = 0; i < 2; ++i) {
                            json row = json::array();
                            for (size_t j = 0; j < per; ++j, at += size) {
                                const char* b = data.data() + at;
                                if (type == "<f4") {
                                    float v;
                                    std::memcpy(&v, b, 4);
                                    row.push_back(std::isnan(v) ? json() : json(v));
                                } else if (type == "<u4") {
                                    std::uint32_t v;
                                    std::memcpy(&v, b, 4);
                                    row.push_back(v);
                                } else if (type == "|u1") {
                                    row.push_back(*b != 0);
                                } else {
                                    ASSERT_EQ(type, "|i1");
                                    row.push_back(*b < 0 ? json() : json(*b != 0));
                                }
                            }
                            values.push_back(name.rfind("scans.", 0) == 0 ? row : row[0]);
                        }
                        const size_t dot = name.find('.');
                        if (dot == std::string::npos)
                            o[name] = values;
                        else
                            o[name.substr(0, dot)][name.substr(dot + 1)] = values;
                    }
                    EXPECT_EQ(at, data.size());
                    o.erase("bytes");
                }
                runs[binary].push_back(o);
                const float command[4] = {static_cast<float>(steer(k, 0)), static_cast<float>(drive(k, 0)), -0.8f,
                                          1.0f};
                const json reset = k == 60 ? json::array({0}) : json::array();
                if (!binary) {
                    c.send(json{{"type", "commands"}, {"step", o["step"]}, {"steering", {command[0], command[2]}},
                                {"throttle", {command[1], command[3]}}, {"reset", reset}}
                               .dump() +
                           "\n");
                    continue;
                }
                const std::string text = base64(std::string(reinterpret_cast<const char*>(command), sizeof command));
                c.send(json{{"type", "commands"}, {"step", o["step"]}, {"actions", text}, {"reset", reset}}.dump() + "\n");
            }
            EXPECT_EQ(run.wait(), 0) << run.out();
            EXPECT_TRUE(c.errors.empty()) << c.errors.front();
        }
        ASSERT_EQ(runs[0].size(), 200u);
        ASSERT_EQ(runs[1].size(), 200u);
        for (size_t k = 0; k < runs[0].size(); ++k)
            if (as_floats(runs[0][k]) != as_floats(runs[1][k])) {
                ADD_FAILURE() << "observation " << k << " differs:\n"
                              << runs[0][k].dump().substr(0, 400) << "\n"
                              << runs[1][k].dump().substr(0, 400);
                break;
            }
        bool touched = false;
        for (const json& o : runs[0])
            touched = touched || o["contact"][1] == true;
        EXPECT_TRUE(touched) << "robot 1 never touched a wall";
        EXPECT_EQ(runs[0][61]["start"], json::array({true, false}));
    }
}

// On a track with a centre line the hello gives its length and every observation the progress
// along it, null until a step has measured it; the progress follows the distance driven down the
// start straight. Walls from CAD have no centre line: neither is there.
TEST(PilotLink, ProgressAlongTheCentreLine)
{
    Scratch_dir dir;
    std::map<std::string, std::string> entries = test_support::read_archive(test_support::built_archive());
    ASSERT_EQ(entries.count("centre_line.txt"), 1u);
    entries.erase("centre_line.txt");
    test_support::write_archive(dir.file("cad.pk3"), entries);
    for (const bool cad : {false, true}) {
        SCOPED_TRACE(cad ? "walls from CAD" : "a described track");
        std::vector<std::string> args{"--pilot", "listen:0", "--time", "5"};
        if (cad)
            args.insert(args.end(), {"--archive", "cad.pk3"});
        Runner_process run(dir, args);
        const unsigned port = run.port();
        Client c;
        const json hello = join(c, port);
        ASSERT_TRUE(hello.is_object());
        EXPECT_EQ(hello.contains("track_length_m"), !cad);
        double driven = 0, last = 0;
        for (int k = 0; k < 150; ++k) {
            const json o = c.next();
            ASSERT_EQ(o["type"], "observation");
            ASSERT_EQ(o.contains("progress"), !cad) << o;
            if (!cad && k < 2) {
                EXPECT_TRUE(o["progress"].is_null() && o["lap_fraction"].is_null()) << o;
            } else if (!cad) {
                const double progress = o["progress"];
                EXPECT_GE(progress, last) << o;
                EXPECT_NEAR(o["lap_fraction"].get<double>(), progress / hello["track_length_m"].get<double>(), 1e-5); // the length is told to the mm
                last = progress;
            }
            driven += o["speed"].get<double>() * 0.01 / 1000;
            c.send(command(o, 0, 1));
        }
        c.send("{\"type\":\"close\"}\n");
        EXPECT_EQ(run.wait(), 0) << run.out();
        if (!cad) {
            EXPECT_GT(driven, 2.0);
            EXPECT_NEAR(last, driven, 0.05 * driven);
            EXPECT_GT(hello["track_length_m"].get<double>(), 20);
        }
    }
}

// On a track with a race line the hello gives it, resampled every half metre, and each
// observation the robot's distance along it and its offset to the left, null until measured.
TEST(PilotLink, WhereTheRobotStandsAgainstTheRaceLine)
{
    Scratch_dir dir;
    // A real-scale circuit 100 m from the origin; its race line 0.3 m left of the centre line.
    const std::vector<zurido_assets::Centre_point> points = test_support::rounded_rectangle(100, 100, 60, 24, 5, 1.1);
    test_support::write_file(dir.file("line.csv"), test_support::csv(points));
    std::string race = "# s_m; x_m; y_m; psi_rad; kappa_radpm; vx_mps; ax_mps2\n";
    const size_t n = points.size();
    for (size_t i = 0; i < n; ++i) {
        const auto& a = points[(i + n - 1) % n];
        const auto& b = points[(i + 1) % n];
        const double tx = b.x - a.x, ty = b.y - a.y, len = std::hypot(tx, ty);
        char line[160];
        std::snprintf(line, sizeof line, "%zu; %.4f; %.4f; 0; 0; %.2f; 0\n", i, points[i].x - ty / len * 0.3,
                      points[i].y + tx / len * 0.3, 3.0 + (i % 2));
        race += line;
    }
    test_support::write_file(dir.file("race.csv"), race);
    ASSERT_EQ(test_support::run_in(dir, "'" ZURIDO_MAKE_ARCHIVE "' --centre-line line.csv --race-line race.csv --output c.pk3").code, 0);

    Runner_process run(dir, {"--pilot", "listen:0", "--time", "1.5", "--archive", "c.pk3"});
    Client c;
    const json hello = join(c, run.port());
    ASSERT_TRUE(hello.contains("race_line")) << hello.dump().substr(0, 300);
    const json& r = hello["race_line"];
    const double length = r["length_m"];
    EXPECT_NEAR(length, hello["track_length_m"].get<double>(), 0.05 * length);
    EXPECT_NEAR(r["spacing_m"].get<double>(), 0.5, 0.01);
    ASSERT_EQ(r["points"].size(), static_cast<size_t>(std::floor(length / 0.5)));
    EXPECT_NEAR(r["points"][0][0].get<double>(), points[0].x, 0.01); // the first point, x and z in metres
    EXPECT_NEAR(r["points"][0][1].get<double>(), points[0].y + 0.3, 0.01);
    EXPECT_NEAR(r["points"][0][2].get<double>(), 3.0, 0.01);
    double first = -1, last = 0;
    for (int k = 0; k < 150; ++k) {
        const json o = c.next();
        ASSERT_EQ(o["type"], "observation");
        if (k == 2)
            first = o["race_line_distance"];
        if (k < 2) {
            EXPECT_TRUE(o["race_line_distance"].is_null() && o["race_line_offset"].is_null()) << o;
        } else {
            // The robot starts 8 m before the line's first point, on the centre line: 0.3 m to
            // the race line's right, and drives straight on.
            const double along = o["race_line_distance"];
            EXPECT_GE(along, last) << o;
            EXPECT_GT(along, length - 8.5) << o;
            EXPECT_NEAR(o["race_line_offset"].get<double>(), -0.3, 0.02) << o;
            last = along;
        }
        c.send(command(o, 0, 1));
    }
    EXPECT_GT(last - first, 2.0) << "the robot drove on along the race line";
    c.send("{\"type\":\"close\"}\n");
    EXPECT_EQ(run.wait(), 0) << run.out();
}

// A camera's picture follows its observation's line, announced there, for one robot and in
// both forms of a batch: the same run gives the same bytes, and a batch robot sees no other.
// Every robot of a batch sees what the robot alone sees, its own body too ('eye' looks down
// on its lidar housings).
TEST(PilotPictures, AttachmentsFollowTheirLines)
{
    const std::string robot = "lidar right at 160 -50 10 aim 45 0\nlidar left at 160 50 10 aim -45 0\n"
                              "camera eye at 100 0 100 aim 0 -20 fov 120 size 32 24\ncamera slow at 100 0 100 size 16 8 every 3\n";
    // Per form: each observation's pictures, (robot, name) -> bytes.
    std::vector<std::map<std::pair<int, std::string>, std::string>> runs[3];
    for (int form = 0; form < 3; ++form) { // one robot, batch of lines, batch binary
        SCOPED_TRACE(form);
        Scratch_dir dir;
        test_support::write_file(dir.file("cam.robot"), robot);
        std::vector<std::string> args{"--pilot", "listen:0", "--robot", "cam.robot", "--time", "0.1"};
        if (form)
            args.insert(args.end(), {"--robots", "2", "--apart"});
        Runner_process run(dir, args);
        const unsigned port = run.port();
        Client c;
        ASSERT_TRUE(join(c, port, form == 0   ? R"({"type":"hello"})"
                                  : form == 1 ? R"({"type":"hello","batch":true})"
                                              : R"({"type":"hello","batch":true,"binary":true})")
                        .is_object());
        if (form) {
            const json batch = c.next();
            ASSERT_EQ(batch["type"], "batch");
        }
        for (;;) {
            const json o = c.next();
            if (o["type"] != (form ? "observations" : "observation"))
                break;
            if (form == 2)
                c.bytes(o["bytes"].get<size_t>());
            std::map<std::pair<int, std::string>, std::string> pictures;
            for (const json& p : o.value("pictures", json::array())) {
                ASSERT_EQ(p["format"], "rgb8");
                const size_t size = p["bytes"];
                ASSERT_EQ(size, p["width"].get<size_t>() * p["height"].get<size_t>() * 3);
                EXPECT_EQ(p.contains("robot"), form != 0);
                pictures[{p.value("robot", 0), p["name"]}] = c.bytes(size);
            }
            runs[form].push_back(pictures);
            if (form == 0)
                c.send(json{{"type", "command"}, {"steering", 0.2}, {"throttle", 0.5}}.dump() + "\n");
            else
                c.send(json{{"type", "commands"}, {"steering", {0.2, 0.2}}, {"throttle", {0.5, 0.5}}}.dump() + "\n");
        }
        EXPECT_EQ(run.wait(), 0) << run.out();
        EXPECT_TRUE(c.errors.empty()) << c.errors.front();
    }
    // Pictures are taken at the end of each step and go with the next observation: one robot's
    // goes out within the step, so its pictures come one observation later than a batch's.
    for (int form = 0; form < 3; ++form) {
        auto& run = runs[form];
        ASSERT_GE(run.size(), 10u);
        for (size_t k = 0; k < (form ? 1u : 2u); ++k)
            EXPECT_TRUE(run[k].empty()) << "form " << form << ": observation " << k << " follows no step";
        run.erase(run.begin(), run.begin() + (form ? 1 : 2));
        run.resize(8);
    }
    for (size_t k = 0; k < runs[0].size(); ++k) {
        SCOPED_TRACE(k);
        const auto& one = runs[0][k];
        ASSERT_EQ(one.size(), k % 3 == 0 ? 2u : 1u) << "'slow' takes one every third step";
        EXPECT_NE(one.at({0, "eye"}).find_first_not_of('\0'), std::string::npos);
        for (int form = 1; form < 3; ++form)
            for (int i = 0; i < 2; ++i)
                for (const auto& p : one)
                    EXPECT_EQ(runs[form][k].at({i, p.first.second}), p.second) << "form " << form << ", robot " << i;
    }
}
