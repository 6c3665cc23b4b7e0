// The odometry: a sensor that casts no ray. Its readings at a step are the pose and velocities
// the other sensors measured from (the trace's previous line), in the middleware's frame.
#include "support/archive.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

using test_support::Scratch_dir;

namespace {

// Empty fields between two separators are kept, so column indexes stay true: "a,,b" gives three
// fields. An empty field at the very end is dropped ("a,b," gives two), and an empty line gives
// none.
std::vector<std::string> split(const std::string& line, char by)
{
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, by);)
        f.push_back(field);
    return f;
}

} // namespace

// Runs each robot with an odometry line added, then walks the trace with the preceding row in hand
// and recomputes the expected reading from that row's pose, speed and slip columns. A failed
// ASSERT ends the whole test, so the second robot is then not run.
TEST(Odometry, ReadsThePoseTheSensorsMeasuredFrom)
{
    Scratch_dir dir;
    for (const char* robot : {"design", "tenth"}) {
        SCOPED_TRACE(robot);
        const std::string file = dir.file(std::string(robot) + ".robot");
        // The added text starts no new line itself, so the robot file must end with a line break.
        // Being declared last puts the odometry in the trace's last column.
        test_support::write_file(file, test_support::read_file(std::string(ZURIDO_SOURCE_DIR "/robots/") + robot + ".robot") +
                                           "odometry odom\n");
        const test_support::Program_outcome out = test_support::run_in(
            dir, "'" ZURIDO_RUN_BINARY "' --archive '" + test_support::built_archive() + "' --robot '" + file +
                     "' --time 8 --no-telemetry --trace t.csv");
        ASSERT_EQ(out.code, 0) << out.err;
        std::istringstream in(test_support::read_file(dir.file("t.csv")));
        std::string line;
        std::getline(in, line);
        const std::vector<std::string> header = split(line, ',');
        const bool sliding = std::string(robot) == "tenth";
        // Column 15, the slip angle, comes right after clearance_mm and is read for the sliding
        // car only; the 0 is a placeholder.
        const size_t odom = header.size() - 1, slip = sliding ? 15 : 0;
        ASSERT_EQ(header[odom], "odom_odom");
        std::vector<std::string> before;
        int compared = 0;
        double most_vy = 0;
        while (std::getline(in, line)) {
            const std::vector<std::string> f = split(line, ',');
            const std::vector<std::string> o = split(f[odom], ' ');
            // Must stop here on a mismatch, since the fields are indexed below.
            ASSERT_EQ(o.size(), 8u) << line;
            // The first data row has no predecessor to compare with.
            if (!before.empty()) {
                // x and y: the world's x and z; yaw: the heading turned half round, counter-clockwise.
                EXPECT_NEAR(std::stod(o[0]), std::stod(before[1]) / 1000, 1e-4) << line;
                EXPECT_NEAR(std::stod(o[1]), std::stod(before[2]) / 1000, 1e-4) << line;
                // Heading 90 gives pi/2 + pi = 3pi/2, which wraps to -pi/2.
                const double yaw = std::remainder(std::stod(before[3]) * M_PI / 180 + M_PI, 2 * M_PI);
                // The difference is wrapped too, so 3.1415 and -3.1415 count as close rather than
                // a full turn apart.
                EXPECT_NEAR(std::remainder(std::stod(o[2]) - yaw, 2 * M_PI), 0, 1e-4) << line;
                const double v = std::stod(before[4]) / 1000, beta = sliding ? std::stod(before[slip]) * M_PI / 180 : 0;
                EXPECT_NEAR(std::stod(o[3]), v * std::cos(beta), 2e-3) << line;
                // A positive slip angle means a negative sideways velocity; the yaw rate below
                // changes sign likewise.
                EXPECT_NEAR(std::stod(o[4]), -v * std::sin(beta), 2e-3) << line;
                EXPECT_NEAR(std::stod(o[5]), -std::stod(before[5]), 1e-4) << line;
                most_vy = std::max(most_vy, std::fabs(std::stod(o[4])));
                ++compared;
            }
            before = f;
        }
        // Keeps a short or empty trace from passing with hardly any comparison made.
        EXPECT_GT(compared, 700);
        // Checks both ways: the tenth must exceed 0.05 m/s sideways at least once, the design must
        // not.
        EXPECT_EQ(most_vy > 0.05, sliding) << "a sliding car slides sideways, the design's never";
    }
}

// A robot file chooses its readings' timing and its trace's size: a scanner every 4 steps, its
// column in whole millimetres or left out, readings taken after the move.
TEST(Odometry, ReadingsTimingAndTheTracesSizeAsTheRobotFileSays)
{
    Scratch_dir dir;
    const std::string scanner = test_support::read_file(ZURIDO_SOURCE_DIR "/robots/scanner.robot");
    // Each call overwrites r.robot and t.csv, but the rows are returned by value, header at index
    // 0, so earlier results stay usable. The exit code is checked with EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    auto trace_of = [&](const std::string& robot) {
        test_support::write_file(dir.file("r.robot"), robot);
        const test_support::Program_outcome out = test_support::run_in(
            dir, "'" ZURIDO_RUN_BINARY "' --archive '" + test_support::built_archive() +
                     "' --robot r.robot --time 1 --no-telemetry --trace t.csv");
        EXPECT_EQ(out.code, 0) << out.err;
        std::istringstream in(test_support::read_file(dir.file("t.csv")));
        std::vector<std::vector<std::string>> rows;
        for (std::string line; std::getline(in, line);)
            rows.push_back(split(line, ','));
        return rows;
    };
    const std::string line = "scanner scan at 160 0 50 fov 270 beams 1081 range 10000 noise 10";
    // If the robot file's wording changes, this fails first; otherwise the replace below would
    // throw on npos.
    ASSERT_NE(scanner.find(line), std::string::npos);
    auto with = [&](const std::string& words) {
        std::string r = scanner;
        return r.replace(r.find(line), line.size(), line + " " + words);
    };
    const auto every = trace_of(with("every 4 trace compact"));
    ASSERT_GT(every.size(), 20u);
    const size_t scan = every[0].size() - 1;
    ASSERT_EQ(every[0][scan], "scan_scan");
    // Rows 1 to 4 share one scan, row 5 brings the next and opens the following group.
    for (size_t k = 1; k + 4 < every.size(); k += 4) {
        for (size_t j = 1; j < 4; ++j)
            EXPECT_EQ(every[k + j][scan], every[k][scan]) << "line " << k + j << " holds step " << k << "'s scan";
        EXPECT_NE(every[k + 4][scan], every[k][scan]) << "line " << k + 4 << " scans anew";
    }
    EXPECT_EQ(every[5][scan].find('.'), std::string::npos) << "whole millimetres";
    const auto plain = trace_of(scanner);
    EXPECT_NE(plain[5][scan].find('.'), std::string::npos);
    // With the scan column gone, the header ends at the last standard column.
    EXPECT_EQ(trace_of(with("trace off"))[0].back(), "clearance_mm") << "no scan column";

    // After the move: the odometry reads the line's own pose, not the one before.
    const auto after = trace_of(test_support::read_file(ZURIDO_SOURCE_DIR "/robots/design.robot") +
                                "odometry odom\nreadings after_move\n");
    const size_t odom = after[0].size() - 1;
    for (size_t k = 3; k < after.size(); ++k) {
        const std::vector<std::string> o = split(after[k][odom], ' ');
        ASSERT_EQ(o.size(), 8u);
        // Row k is compared with itself here, where the first test compares it with row k - 1.
        EXPECT_NEAR(std::stod(o[0]), std::stod(after[k][1]) / 1000, 1e-4) << k;
    }
}
