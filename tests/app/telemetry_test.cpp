// The telemetry file: its line format, one line per frame, and a file that cannot be made.
#include "sim/lidar_animator.h"
#include "sim/robot_animator.h"
#include "support/null_app.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <regex>
#include <sstream>

using namespace irr;
using test_support::Null_app;

namespace {

// Cuts text at each CR LF, so a lone LF stays inside its line and makes a comparison fail. Text
// left after the last CR LF is kept and marked: "a\r\nb" gives "a" and "b<unterminated>", while
// "a\r\n" gives just "a". Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            out.push_back(text.substr(at) + "<unterminated>");
            break;
        }
        out.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return out;
}

void zero_lidars(Capp& app)
{
    app.robot.lidar_left->distance = app.robot.lidar_right->distance = app.robot.lidar_front->distance = app.robot.lidar_top->distance = 0;
}

TEST(Telemetry, LinesByteForByte)
{
    Null_app sim;
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    app.robot.robot_animator->speed = 0;
    // Speeds and accelerations are divided by 1000 on output: -1500 must appear as -1.500000.
    app.robot.robot_animator->acceleration = -1500;
    app.robot.robot_animator->yaw_rate = 0;
    zero_lidars(app);
    app.robot.write_telemetry(500, 0, 0);

    // The first column is the number of stored lap times, not their values: two entries give 2,
    // and reset_laps brings it back to 0.
    app.robot.lap_times.push_back(12.5f);
    app.robot.lap_times.push_back(11.5f);
    app.robot.robot_animator->speed = 6500;
    app.robot.robot_animator->acceleration = -2049.25f;
    // The fifth column is derived: speed times yaw rate, 6.5 * -0.5 = -3.250000.
    app.robot.robot_animator->yaw_rate = -0.5f;
    app.robot.lidar_left->distance = 1534.25f;
    app.robot.lidar_right->distance = -20;
    app.robot.lidar_front->distance = 3000;
    app.robot.lidar_top->distance = 412.5f;
    // The time is the largest u32, which a signed conversion would print as -1. The last two
    // arguments come out in reverse order, -1 before -0.25. Lidar distances are divided by 10, so
    // 1534.25 becomes 153.425003, the tail being float rounding.
    app.robot.write_telemetry(4294967295u, -0.25f, -1);

    app.robot.reset_laps(5000);
    app.robot.write_telemetry(5001, 1, 1);
    sim.shutdown();

    const std::vector<std::string> lines = lines_of(test_support::read_file(sim.dir().file("telemetry_file.csv")));
    // Exactly three lines for three calls: neither start-up nor shutdown may add one.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "0;500;0.000000;-1.500000;0.000000;0.000000;0.000000;0.000000;0.000000;0.000000;0.000000;");
    // Every column its own value: a swap of any two shows.
    EXPECT_EQ(lines[1], "2;4294967295;6.500000;-2.049250;-3.250000;-1.000000;-0.250000;153.425003;-2.000000;"
                        "300.000000;41.250000;");
    EXPECT_EQ(lines[2].substr(0, 7), "0;5001;");
}

TEST(Telemetry, OneLinePerFrameNoHeaderAndNoneOnceStopped)
{
    Null_app sim;
    ASSERT_TRUE(sim.started());
    for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(sim.frame(16));
    sim.app().device->closeDevice();
    EXPECT_FALSE(sim.frame(16)); // the stopping frame writes nothing
    sim.shutdown();
    const std::vector<std::string> lines = lines_of(test_support::read_file(sim.dir().file("telemetry_file.csv")));
    ASSERT_EQ(lines.size(), 25u);
    // Two unsigned integers, then nine numbers with exactly six decimals, each field closed by a
    // semicolon. An infinity or not-a-number in any column fails the match.
    const std::regex field(R"((\d+;){2}(-?\d+\.\d{6};){9})");
    u32 previous = 0;
    for (const std::string& l : lines) {
        ASSERT_TRUE(std::regex_match(l, field)) << l;
        // Parses the second column: the search skips past the first semicolon and stoul stops at
        // the next one. Times must rise strictly, and the first must be above 0.
        const u32 t = static_cast<u32>(std::stoul(l.substr(l.find(';') + 1)));
        EXPECT_GT(t, previous);
        previous = t;
    }
}

TEST(Telemetry, AFileThatCannotBeCreatedSwitchesTelemetryOff)
{
    // A folder where the file should be: creation fails even for root.
    Null_app sim(test_support::built_archive(), [](const test_support::Scratch_dir& d) {
        std::filesystem::create_directory(d.file("telemetry_file.csv"));
    });
    ASSERT_TRUE(sim.started());
    EXPECT_EQ(sim.app().robot.telemetry_file, nullptr);
    const std::string out = sim.init_output();
    EXPECT_NE(out.find("Telemetry is off: cannot create telemetry_file.csv (Is a directory).\n"), std::string::npos)
        << out;
    // Frames must keep running with telemetry_file null.
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(sim.frame(16));
}

} // namespace

namespace {

// The fast formatter must print every float exactly as printf does: ties, tiny and negative
// values, the largest floats, and not-a-number.
TEST(Telemetry, FixedFormatMatchesPrintf)
{
    // The returned length alone delimits the result, so no terminator is needed. The longest case,
    // -3.4028235e38, takes 47 characters: sign, 39 digits, point and six decimals. Ties go to the
    // even digit: 1/128 = 0.0078125 prints as 0.007812, 3/128 = 0.0234375 as 0.023438.
    auto check = [](f32 v) {
        char ours[64], theirs[64];
        const int n = format_fixed6(ours, v);
        std::snprintf(theirs, sizeof theirs, "%0.6f", static_cast<double>(v));
        ASSERT_EQ(std::string(ours, n), std::string(theirs)) << std::hexfloat << v;
    };
    const f32 specials[] = {0.0f, -0.0f, 1e-7f, -1e-7f, 4.9999e-7f, 5e-7f, 5.0000006e-7f, 0.5f, -1.5f,
                            16777215.0f, 16777216.0f, 3.4028235e38f, -3.4028235e38f, 1.4e-45f,
                            std::numeric_limits<f32>::infinity(), -std::numeric_limits<f32>::infinity(),
                            std::numeric_limits<f32>::quiet_NaN()};
    for (f32 v : specials)
        check(v);
    // Exact ties at the seventh decimal: odd multiples of 1/128.
    for (int k = -200000; k <= 200000; ++k)
        check(static_cast<f32>(k) / 128.0f);
    // Every bit pattern in steps across the whole range, both signs.
    for (u64 bits = 0; bits < (1ull << 32); bits += 4099) {
        // The counter is 64-bit because a u32 could never reach 2^32 and the loop would not end.
        // The odd step varies the low bits too, giving about a million patterns.
        f32 v;
        const u32 b = static_cast<u32>(bits);
        std::memcpy(&v, &b, sizeof v);
        check(v);
    }
}

} // namespace
