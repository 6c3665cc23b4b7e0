// Randomised episodes: the file's lines and refusals, and what a seed draws: the same seed the
// same episode, obstacles within the corridor, apart and clear of the start.
#include "sim/episodes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

TEST(Randomisation, LinesReadOrRefused)
{
    Srandomisation r;
    std::string error;
    // An ASSERT, because the checks below index into the lists this call fills.
    ASSERT_TRUE(parse_randomisation("# varies\nmass 0.9 1.1\nnoise 0 2\n"
                                    "obstacles 3 box 300 200 height 250 colour 9 8 7 gap 1500 turn 30\n"
                                    "obstacles 2 cone 150 clear 5000 margin 50\n",
                                    "r.txt", r, error))
        << error;
    ASSERT_EQ(r.ranges.size(), 2u);
    EXPECT_EQ(r.ranges[1].name, "noise");
    EXPECT_DOUBLE_EQ(r.ranges[1].low, 0);
    ASSERT_EQ(r.obstacles.size(), 2u);
    EXPECT_EQ(r.obstacles[0].count, 3);
    EXPECT_DOUBLE_EQ(r.obstacles[0].shape.width, 200);
    EXPECT_DOUBLE_EQ(r.obstacles[0].shape.height, 250);
    EXPECT_EQ(r.obstacles[0].shape.colour[0], 9);
    EXPECT_DOUBLE_EQ(r.obstacles[0].gap, 1500);
    EXPECT_DOUBLE_EQ(r.obstacles[0].turn, 30);
    // A cone is stored with the cylinder shape.
    EXPECT_EQ(r.obstacles[1].shape.shape, Sobstacle::CYLINDER);
    EXPECT_DOUBLE_EQ(r.obstacles[1].clear, 5000);
    EXPECT_EQ(r.obstacles[1].line, 5);

    const struct {
        const char* text;
        const char* said;
    } bad[] = {
        {"mass 1.2 0.8\n", "r.txt, line 1: the range of 'mass' goes from 1.2 up to 0.8: its low end is above its high end"},
        {"weight 1 2\n", "r.txt, line 1: unknown word 'weight' (a line is obstacles, or a range of mass, friction, "
                         "cornering, motor, drag or noise)"},
        {"mass 0 1\n", "r.txt, line 1: a factor of 'mass' goes from above 0 to 100, not '0'"},
        {"mass 1\n", "r.txt, line 1: 'mass' needs a factor"},
        {"mass 1 2 3\n", "r.txt, line 1: 'mass' takes two factors, low and high; '3' is one too many"},
        {"motor 1 2\nmotor 1 2\n", "r.txt, line 2: a second 'motor'"},
        {"obstacles 2.5 box 1 1\n", "r.txt, line 1: a count is a whole number, not '2.5'"},
        {"obstacles 2\n", "r.txt, line 1: 'obstacles' needs a shape: box, cylinder or cone"},
        {"obstacles 2 box -3 4\n", "r.txt, line 1: a length in mm of 'box' goes from above 0 to 20000, not '-3'"},
        {"obstacles 2 crate 3 4\n",
         "r.txt, line 1: unknown word 'crate' (an obstacle is a box, a cylinder, a cone or an opponent)"},
        {"obstacles 2 box 3 4 gap 1 gap 2\n", "r.txt, line 1: a second 'gap'"},
        {"obstacles 60 box 3 4\nobstacles 60 cone 3\n", "r.txt, line 2: more than 100 obstacles drawn in all"},
    };
    for (const auto& b : bad) {
        EXPECT_FALSE(parse_randomisation(b.text, "r.txt", r, error)) << b.text;
        EXPECT_EQ(error, b.said);
    }
    // A range the robot's motion does not have.
    ASSERT_TRUE(parse_randomisation("motor 1 2\nfriction 0.5 1\n", "r.txt", r, error));
    EXPECT_FALSE(randomisation_fits(r, design_robot(), "r.txt", error));
    EXPECT_EQ(error, "r.txt, line 2: 'friction' needs a robot whose motion has it (motion single_track); 'design' moves "
                     "by the design's motion");
}

namespace {

// A ring of 10 m radius, its corridor 1 m to each side.
std::shared_ptr<const Ccentre_line> ring()
{
    // 400 points about 157 mm apart; the last stops one step short of the first, so no point is
    // repeated.
    std::vector<double> x, z;
    for (int k = 0; k < 400; ++k) {
        x.push_back(10000 * std::cos(2 * 3.14159265358979 * k / 400));
        z.push_back(10000 * std::sin(2 * 3.14159265358979 * k / 400));
    }
    auto line = std::make_shared<Ccentre_line>();
    std::string error;
    EXPECT_TRUE(line->parse(Ccentre_line::text(x, z), error)) << error;
    return line;
}

} // namespace

TEST(Randomisation, TheSameSeedDrawsTheSameEpisodeWithinTheCorridor)
{
    Srandomisation r;
    std::string error;
    ASSERT_TRUE(parse_randomisation("motor 0.5 1.5\nobstacles 4 box 400 200 gap 3000 margin 100 clear 4000 turn 45\n"
                                    "obstacles 2 cone 300 gap 3000\n",
                                    "r.txt", r, error));
    const auto line = ring();
    Scorridor corridor;
    // Rounded up, so that the widths cover the whole length of the line, the last partial step
    // included.
    const size_t samples = static_cast<size_t>(std::ceil(line->length() / corridor.step));
    corridor.left.assign(samples, 1000);
    corridor.right.assign(samples, 1000);
    const double start = 1234;
    Cepisode_drawer drawer(r, line, corridor, start);
    std::set<std::string> seen;
    for (std::uint64_t seed : {0ull, 1ull, 7ull, 18446744073709551615ull}) {
        const Sepisode e = drawer.draw(seed);
        // Both draws come from the same drawer, so a draw that depended on the ones before it
        // would show up here as a different text.
        EXPECT_EQ(episode_json(r, e), episode_json(r, drawer.draw(seed))) << "seed " << seed;
        seen.insert(episode_json(r, e));
        ASSERT_EQ(e.missing, 0) << episode_json(r, e);
        ASSERT_EQ(e.obstacles.size(), 6u);
        ASSERT_EQ(e.factors.size(), 1u);
        EXPECT_GE(e.factors[0], 0.5);
        EXPECT_LE(e.factors[0], 1.5);
        // The product is rounded to float before the comparison: a factor of 0.5 gives 4000, 1.5
        // gives 12000.
        EXPECT_DOUBLE_EQ(drawer.robot(design_robot(), e).motion.drive, static_cast<float>(8000 * e.factors[0]));
        for (size_t a = 0; a < e.obstacles.size(); ++a) {
            const Sobstacle& o = e.obstacles[a];
            // Its footprint within the corridor, the margin kept: 1 m either side of the ring.
            for (const auto& c : obstacle_footprint(o)) {
                // The ring is centred on the origin, so a point's distance from there less the
                // radius is its offset from the centre line: a corner at 10900 mm is 900 off and
                // passes, one at 10920 fails.
                const double off = std::hypot(c.first, c.second) - 10000;
                EXPECT_LE(std::fabs(off), 1000 - 100 + 15) << "seed " << seed << ", obstacle " << a; // chords
            }
            // Reset for each obstacle, so no lookup depends on where the previous one was found.
            int hint = -1;
            const double along = line->locate(o.x, o.z, hint);
            const double from_start = std::fabs(along - start);
            // The line is closed, so the shorter way round counts. On a ring of about 62830 mm, an
            // obstacle at 61000 is 59766 from the start one way but only some 3064 the other, and
            // would fail.
            EXPECT_GE(std::min(from_start, line->length() - from_start), 4000 - 1) << "seed " << seed;
            // Each pair is checked once, boxes against cones as well, by the straight distance
            // between centres.
            for (size_t b = 0; b < a; ++b)
                EXPECT_GE(std::hypot(o.x - e.obstacles[b].x, o.z - e.obstacles[b].z), 3000) << seed;
        }
    }
    EXPECT_EQ(seen.size(), 4u) << "different seeds, different episodes";
    EXPECT_NE(Cepisode_drawer::next_seed(7), 7u);

    // A corridor too narrow for them: none placed, and said.
    Scorridor narrow = corridor;
    narrow.left.assign(samples, 300);
    narrow.right.assign(samples, 300);
    // A 400 by 200 box reaches about 224 mm from its centre to a corner; with the margin of 100
    // that is more than the 300 on each side. The four boxes are counted as missing, and the cones
    // of the next line are still drawn.
    const Sepisode none = Cepisode_drawer(r, line, narrow, start).draw(3);
    EXPECT_EQ(none.missing, 4);
    EXPECT_EQ(none.obstacles.size(), 2u) << "the cones fit";
}
