// The centre line: what it reads, and where along it a point lies.
#include "world/centre_line.h"

#include <gtest/gtest.h>

#include <cmath>

TEST(CentreLine, ReadOrRefusedWithAReason)
{
    struct Case {
        std::string text;
        std::string error; // empty: read
        double length;
    } cases[] = {
        {"# a square\n0 0\n1000 0\n1000 1000\n0 1000\n", "", 4000},
        {"0 0 # start\r\n3000 0\n3000 4000\n", "", 12000},
        {"0 0\n1000 0\n", "fewer than 3 points", 0},
        {"0 0\n1000 0\n1000 x\n", "line 3: not two numbers within 1000000 mm", 0},
        {"0 0\n1000 0\n1000 1000 5\n", "line 3: more than two numbers", 0},
        {"0 0\nnan 0\n1 1\n", "line 2: not two numbers within 1000000 mm", 0},
        {"0 0\n2e6 0\n1 1\n", "line 2: not two numbers within 1000000 mm", 0},
        {"5 5\n5 5\n5 5\n", "a line of no length", 0},
        {"", "fewer than 3 points", 0},
    };
    for (const Case& c : cases) {
        Ccentre_line line;
        std::string error;
        EXPECT_EQ(line.parse(c.text, error), c.error.empty()) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        if (c.error.empty()) {
            EXPECT_DOUBLE_EQ(line.length(), c.length) << c.text;
        }
    }
}

// Round a circle of 72 segments: a point beside the line reads where its foot lies, whether the
// search starts from nothing, from its neighbour or from the far side; past the last point the
// count starts again at 0.
TEST(CentreLine, WhereAPointLies)
{
    std::vector<double> x, z;
    const double r = 2000, pi = std::acos(-1.0);
    for (int i = 0; i < 72; ++i) {
        x.push_back(r * std::cos(i * pi / 36));
        z.push_back(r * std::sin(i * pi / 36));
    }
    Ccentre_line line;
    std::string error;
    ASSERT_TRUE(line.parse(Ccentre_line::text(x, z), error)) << error;
    const double chord = 2 * r * std::sin(pi / 72), lap = 72 * chord;
    EXPECT_NEAR(line.length(), lap, 0.01);
    int hint = -1;
    for (int k = 0; k < 144; ++k) {
        // Halfway along segment k (mod 72), 300 mm outside the line.
        const int i = k % 72;
        const double mx = (x[i] + x[(i + 1) % 72]) / 2, mz = (z[i] + z[(i + 1) % 72]) / 2;
        const double scale = (std::hypot(mx, mz) + 300) / std::hypot(mx, mz);
        EXPECT_NEAR(line.locate(mx * scale, mz * scale, hint), (i + 0.5) * chord, 0.01) << k; // points kept to 0.001 mm
        EXPECT_EQ(hint, i);
    }
    hint = 36; // far from the point: the whole line is searched
    EXPECT_LT(line.locate(r + 10, 1, hint), 10.0);
    EXPECT_EQ(hint, 0);
}
