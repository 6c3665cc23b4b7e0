// Obstacles: their files and refusals, and on the track as walls are: seen by the lidars,
// touched by the robot, counted by --stop-on-contact; refused off the circuit or on the start.
#include "app/runner.h"
#include "support/archive.h"
#include "support/console_capture.h"
#include "support/null_app.h"
#include "support/scratch.h"
#include "sim/obstacle_shapes.h"
#include "sim/robot_description.h"
#include "support/null_device.h"
#include "world/obstacles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

using test_support::Scratch_dir;

namespace {

test_support::Program_outcome run(const Scratch_dir& dir, const std::string& args)
{
    return test_support::run_in(dir, "'" ZURIDO_RUN_BINARY "' --archive '" + test_support::built_archive() + "' " + args);
}

std::vector<std::string> split_fields(const std::string& line)
{
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, ',');)
        f.push_back(field);
    return f;
}

// The fields of line `n` of a trace after its header (1: the first step).
std::vector<std::string> trace_fields(const std::string& path, int n)
{
    std::istringstream in(test_support::read_file(path));
    std::string line;
    for (int k = 0; k <= n && std::getline(in, line); ++k) {
    }
    return split_fields(line);
}

} // namespace

TEST(Obstacles, LinesReadOrRefused)
{
    std::vector<Sobstacle> got;
    std::string error;
    ASSERT_TRUE(parse_obstacles("# two\nbox 6500 -5000 200 300 height 200 heading 30 colour 1 2 3\ncone 4000 -4800 150\n",
                                "o.txt", got, error))
        << error;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].shape, Sobstacle::BOX);
    EXPECT_EQ(got[0].line, 2);
    EXPECT_DOUBLE_EQ(got[0].heading, 30);
    EXPECT_EQ(got[0].colour[2], 3);
    EXPECT_EQ(got[1].shape, Sobstacle::CYLINDER);
    EXPECT_DOUBLE_EQ(got[1].width, 150);
    // The archive's text reads back as the same obstacles.
    std::vector<Sobstacle> again;
    ASSERT_TRUE(parse_obstacles(obstacles_text(got), "a", again, error)) << error;
    ASSERT_EQ(again.size(), 2u);
    EXPECT_DOUBLE_EQ(again[0].height, 200);
    EXPECT_EQ(again[1].colour[0], 255);

    const struct {
        const char* text;
        const char* said;
    } bad[] = {
        {"crate 1 2 3 4\n", "o.txt, line 1: unknown word 'crate' (an obstacle is a box, a cylinder, a cone or an opponent)"},
        {"box 1 2 -3 4\n", "o.txt, line 1: a length in mm of 'box' goes from above 0 to 20000, not '-3'"},
        {"\nbox 1 2 3\n", "o.txt, line 2: 'box' needs a width in mm"},
        {"cylinder 1 2 3 heading 4\n", "o.txt, line 1: 'heading' after the obstacle's size: its options are height, and colour"},
        {"box 1 2 3 4 colour 1 2 300\n", "o.txt, line 1: a colour's red, green and blue, 0 to 255 of 'box' goes from 0 to 255, not '300'"},
        {"box 1 2 3 4 height 5 height 6\n", "o.txt, line 1: a second 'height'"},
        {"cone 1 2 0x10\n", "o.txt, line 1: '0x10' is not a number (a diameter in mm of 'cone')"},
    };
    for (const auto& b : bad) {
        EXPECT_FALSE(parse_obstacles(b.text, "o.txt", got, error)) << b.text;
        EXPECT_EQ(error, b.said);
    }
}

// A crate on the start straight: the front lidar sees it as it sees a wall, the robot runs
// into it (nothing stops it by default) and --stop-on-contact ends the run there.
TEST(Obstacles, SeenAndTouchedAsWalls)
{
    Scratch_dir dir;
    test_support::write_file(dir.file("o.txt"), "box 6500 -5000 200 300 height 200\n");
    {
        test_support::Null_app sim(test_support::built_archive());
        ASSERT_TRUE(sim.started());
    }
    Srun_options o;
    o.archive = test_support::built_archive();
    o.obstacles = dir.file("o.txt");
    o.time_s = 3;
    o.telemetry = "";
    o.trace = dir.file("t.csv");
    o.summary = dir.file("s.json");
    {
        test_support::Console_capture console;
        ASSERT_EQ(run_headless(o), RUN_DONE);
    }
    const nlohmann::json s = nlohmann::json::parse(test_support::read_file(o.summary));
    EXPECT_GT(s["wall_contact"]["steps"].get<int>(), 0) << s.dump();
    // The robot starts at x 8600 facing -x; its front lidar, 160 mm ahead, reads the crate's
    // face at x 6600 (50 mm noise).
    const std::vector<std::string> f = trace_fields(o.trace, 1);
    ASSERT_GT(f.size(), 10u);
    EXPECT_NEAR(std::stod(f[10]), 8600 - 160 - 6600, 200);

    o.stop_on_contact = true;
    o.trace.clear();
    test_support::Console_capture console;
    EXPECT_EQ(run_headless(o), RUN_WALL_CONTACT);
}

// An obstacle off the circuit or on the start, or a file that does not read: one line naming
// the file and the line, exit 2, nothing written.
TEST(Obstacles, MisplacedOrBadFilesRunNothing)
{
    Scratch_dir dir;
    const struct {
        const char* text;
        const char* said;
    } cases[] = {
        {"box 99999 -5000 100 100\n", "zurido-run: o.txt, line 1: the obstacle at x 99999, z -5000 lies outside the circuit"},
        {"# the start\ncone 8650 -5000 100\n", "zurido-run: o.txt, line 2: the obstacle at x 8650, z -5000 stands on the robot's start"},
        {"box 1 2 3\n", "zurido-run: o.txt, line 1: 'box' needs a width in mm"},
    };
    for (const auto& c : cases) {
        test_support::write_file(dir.file("o.txt"), c.text);
        const test_support::Program_outcome out = run(dir, "--obstacles o.txt --trace t.csv --summary s.json");
        EXPECT_EQ(out.code, 2) << c.text;
        EXPECT_EQ(out.err.rfind(c.said, 0), 0u) << out.err;
        EXPECT_EQ(std::count(out.err.begin(), out.err.end(), '\n'), 1) << out.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("t.csv"))) << c.text;
        EXPECT_FALSE(std::filesystem::exists(dir.file("telemetry_file.csv"))) << c.text;
    }
    const test_support::Program_outcome missing = run(dir, "--obstacles none.txt");
    EXPECT_EQ(missing.code, 2);
    EXPECT_EQ(missing.err, "zurido-run: --obstacles none.txt: cannot be read\n");
}

// A described track's obstacle lines and make_archive --obstacles land in the archive; one
// that stands on the start is refused there.
TEST(Obstacles, InTheArchive)
{
    Scratch_dir dir;
    test_support::write_file(dir.file("sq.track"), "corridor 1000\nstart 0 0 0\nstraight 3000\narc 1000 90 left\n"
                                                   "straight 3000\narc 1000 90 left\nstraight 3000\narc 1000 90 left\n"
                                                   "straight 3000\narc 1000 90 left\narch 1500\nbox 1500 0 200 200\n");
    test_support::write_file(dir.file("more.txt"), "cone 3000 200 150\n");
    const test_support::Program_outcome made = test_support::run_in(
        dir, "'" ZURIDO_MAKE_ARCHIVE "' --track sq.track --obstacles more.txt --output sq.pk3");
    ASSERT_EQ(made.code, 0) << made.err;
    const std::string text = test_support::read_archive(dir.file("sq.pk3")).at("obstacles.txt");
    std::vector<Sobstacle> got;
    std::string error;
    ASSERT_TRUE(parse_obstacles(text, "obstacles.txt", got, error)) << error;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].shape, Sobstacle::BOX);
    EXPECT_EQ(got[1].shape, Sobstacle::CYLINDER);
    test_support::Null_app sim(dir.file("sq.pk3"));
    ASSERT_TRUE(sim.started());
    EXPECT_EQ(sim.app().placed_obstacles.size(), 2u);
    EXPECT_EQ(sim.app().touched_elements().size(), 2u); // the walls, and both obstacles in one

    test_support::write_file(dir.file("start.txt"), "box 0 0 100 100\n");
    const test_support::Program_outcome refused = test_support::run_in(
        dir, "'" ZURIDO_MAKE_ARCHIVE "' --track sq.track --obstacles start.txt --output no.pk3");
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "make_archive: start.txt, line 1: the obstacle at x 0, z 0 stands on the robot's start\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("no.pk3")));
}

namespace {

struct Step {
    double x, z, speed;
    int contact;
};

// x, z, speed and contact of each line of a trace of one robot.
std::vector<Step> trace_steps(const std::string& path)
{
    std::vector<Step> out;
    std::istringstream in(test_support::read_file(path));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        const std::vector<std::string> f = split_fields(line);
        if (f.size() > 13)
            out.push_back({std::stod(f[1]), std::stod(f[2]), std::stod(f[4]), std::stoi(f[13])});
    }
    return out;
}

} // namespace

// --contact stop: at its first contact the robot stops where it stands and stays there, its
// sensors going on; --contact pass (the default) leaves it driving through, as always.
TEST(Contact, StopHoldsTheRobotWhereItTouched)
{
    Scratch_dir dir;
    test_support::write_file(dir.file("o.txt"), "box 6500 -5000 200 300 height 200\n");
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop" : "pass");
        Srun_options o;
        o.archive = test_support::built_archive();
        o.obstacles = dir.file("o.txt");
        o.time_s = 3;
        o.telemetry = "";
        o.contact = stop ? "stop" : "pass";
        o.trace = dir.file("t.csv");
        o.summary = dir.file("s.json");
        {
            test_support::Console_capture console;
            ASSERT_EQ(run_headless(o), RUN_DONE);
        }
        const std::vector<Step> steps = trace_steps(o.trace);
        size_t first = 0;
        while (first < steps.size() && !steps[first].contact)
            ++first;
        ASSERT_LT(first + 10, steps.size()) << "no contact with the crate";
        const Step& at = steps[first];
        bool held = true;
        for (size_t i = first; i < steps.size(); ++i)
            held = held && steps[i].x == at.x && steps[i].z == at.z && steps[i].speed == 0;
        EXPECT_EQ(held, stop);
        const nlohmann::json s = nlohmann::json::parse(test_support::read_file(o.summary));
        EXPECT_EQ(s["options"].contains("contact"), stop);
    }
}

// A stopped robot saved and restored is stopped still; a reset lets it drive again.
TEST(Contact, SavedRestoredAndReset)
{
    test_support::Null_app sim(test_support::built_archive());
    ASSERT_TRUE(sim.started());
    Crobot& robot = sim.app().robot;
    robot.engage_autopilot(0);
    for (irr::u32 t = 10; t <= 500; t += 10)
        sim.app().step_simulation(t);
    robot.stop_moving();
    const Srobot_state saved = robot.save_state();
    const irr::core::vector3df there = robot.robot_node->getAbsolutePosition();
    for (irr::u32 t = 510; t <= 1000; t += 10)
        sim.app().step_simulation(t);
    EXPECT_EQ(robot.robot_node->getAbsolutePosition(), there);
    robot.reset_to_rest(1000);
    EXPECT_FALSE(robot.stopped());
    robot.restore_state(saved);
    EXPECT_TRUE(robot.stopped());
    robot.reset_to_start(1000);
    robot.engage_autopilot(1000);
    for (irr::u32 t = 1010; t <= 2000; t += 10)
        sim.app().step_simulation(t);
    EXPECT_GT(robot.robot_animator->speed, 500);
}

// An opponent drives along the centre line from its distance ahead: the robot's front beam
// sees its back as it sees a robot's, the robot that catches it touches it (robot contact in
// the summary, --stop-on-contact ends there), and the same run gives the same bytes.
TEST(Opponents, SeenTouchedAndTheSameEachRun)
{
    Scratch_dir dir;
    test_support::write_file(dir.file("o.txt"), "opponent 1000 800 length 460 width 200\n");
    Srun_options o;
    o.archive = test_support::built_archive();
    o.obstacles = dir.file("o.txt");
    o.time_s = 10;
    o.telemetry = "";
    std::string hashes[2];
    for (int k = 0; k < 2; ++k) {
        o.trace = dir.file("t" + std::to_string(k) + ".csv");
        o.summary = dir.file("s" + std::to_string(k) + ".json");
        test_support::Console_capture console;
        ASSERT_EQ(run_headless(o), RUN_DONE);
        const nlohmann::json s = nlohmann::json::parse(test_support::read_file(o.summary));
        EXPECT_EQ(s["opponents"], 1);
        EXPECT_GT(s["robot_contact"]["steps"].get<int>(), 0) << s.dump();
        hashes[k] = s["trace_hash"].get<std::string>();
    }
    EXPECT_EQ(hashes[0], hashes[1]);
    // The robot at x 8600 facing -x, its front beam 160 mm ahead; the opponent's centre 1000 mm
    // ahead along the line (at the first step, 8 mm on), its back 230 mm behind that.
    const std::vector<std::string> f = trace_fields(dir.file("t0.csv"), 1);
    ASSERT_GT(f.size(), 10u);
    EXPECT_NEAR(std::stod(f[10]), 1000 - 230 - 160 + 8, 150);

    o.stop_on_contact = true;
    o.trace.clear();
    test_support::Console_capture console;
    EXPECT_EQ(run_headless(o), RUN_WALL_CONTACT);
}

TEST(Opponents, RefusedWhereTheyCannotDrive)
{
    Scratch_dir dir;
    test_support::write_file(dir.file("o.txt"), "# bot\nopponent 1000 800\n");
    const test_support::Program_outcome batch = run(dir, "--obstacles o.txt --robots 2 --apart --trace t.csv");
    EXPECT_EQ(batch.code, 2);
    EXPECT_EQ(batch.err.substr(batch.err.rfind("zurido-run:")),
              "zurido-run: o.txt, line 2: an opponent drives among the robots of a race, not in a batch (--apart)\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("t.csv")));
    test_support::write_file(dir.file("bad.txt"), "opponent 1000 0\n");
    const test_support::Program_outcome stopped = run(dir, "--obstacles bad.txt");
    EXPECT_EQ(stopped.code, 2);
    EXPECT_EQ(stopped.err, "zurido-run: bad.txt, line 1: a speed in mm/s of 'opponent' goes from above 0 to 20000, not '0'\n");
    // Not in an archive: an opponent drives in a run.
    std::vector<Sobstacle> got;
    std::string error;
    EXPECT_FALSE(parse_obstacles("opponent 1000 800\n", "obstacles.txt", got, error));
    EXPECT_EQ(error, "obstacles.txt, line 1: an opponent drives in a run (zurido-run or zurido --obstacles), not here");
}

// --contact push: driven at the crate, the robot is pushed back out each time it touches it,
// never through it, for the design's motion and the sliding car alike; the same run gives
// the same bytes. Its robot file's restitution and friction are read and checked.
TEST(Contact, PushKeepsTheRobotOutOfTheCrate)
{
    Scratch_dir dir;
    test_support::write_file(dir.file("o.txt"), "box 6500 -5000 200 300 height 200\n");
    for (const std::string& robot : {std::string(), std::string(ZURIDO_SOURCE_DIR "/robots/tenth.robot")}) {
        SCOPED_TRACE(robot.empty() ? "design" : "tenth");
        std::string hashes[2];
        for (int k = 0; k < 2; ++k) {
            Srun_options o;
            o.archive = test_support::built_archive();
            o.robot = robot;
            o.obstacles = dir.file("o.txt");
            o.time_s = 4;
            o.telemetry = "";
            o.contact = "push";
            o.trace = dir.file("t.csv");
            o.summary = dir.file("s.json");
            {
                test_support::Console_capture console;
                ASSERT_EQ(run_headless(o), RUN_DONE);
            }
            const nlohmann::json s = nlohmann::json::parse(test_support::read_file(o.summary));
            EXPECT_GT(s["wall_contact"]["steps"].get<int>(), 0);
            hashes[k] = s["trace_hash"].get<std::string>();
            double least = 1e9;
            for (const Step& step : trace_steps(o.trace))
                least = std::min(least, step.x);
            // The crate's face is at x 6600; the chassis' centre stays more than half its length
            // behind it (the design's 230 mm, the tenth's 450).
            EXPECT_GT(least, 6600 + (robot.empty() ? 115 : 225) - 5);
        }
        EXPECT_EQ(hashes[0], hashes[1]);
    }
    Srobot_description d;
    std::string error;
    const std::string design = test_support::read_file(ZURIDO_SOURCE_DIR "/robots/design.robot");
    ASSERT_TRUE(parse_robot_description(design + "contact 0.5 0.1\n", "r.robot", d, error)) << error;
    EXPECT_DOUBLE_EQ(d.restitution, 0.5);
    EXPECT_DOUBLE_EQ(d.friction, 0.1);
    EXPECT_TRUE(d.design); // the response is not part of what the design's robot is
    EXPECT_FALSE(parse_robot_description("contact 1.5 0.1\n", "r.robot", d, error));
    EXPECT_EQ(error, "r.robot, line 1: a restitution of 'contact' goes from 0 to 1, not '1.5'");
}

// --contact push between a robot and an opponent: the robot that catches a slow opponent is
// pushed back each time it touches it and never drives through it; without a response it does.
TEST(Contact, PushKeepsTheRobotBehindAnOpponent)
{
    Scratch_dir dir;
    test_support::write_file(dir.file("o.txt"), "opponent 1000 100\n");
    for (const char* contact : {"pass", "push"}) {
        SCOPED_TRACE(contact);
        Srun_options o;
        o.archive = test_support::built_archive();
        o.obstacles = dir.file("o.txt");
        o.time_s = 4;
        o.telemetry = "";
        o.contact = contact;
        o.trace = dir.file("t.csv");
        {
            test_support::Console_capture console;
            ASSERT_EQ(run_headless(o), RUN_DONE);
        }
        // On the start straight the opponent's centre is at x 8600 - 1000 - 0.1 t (ms); the
        // robot's centre stays behind its back (230 mm) and its own front (about 120 mm).
        double least = 1e9;
        int step = 0;
        for (const Step& s : trace_steps(o.trace))
            least = std::min(least, s.x - (8600 - 1000 - 0.1 * 10 * ++step));
        if (std::string(contact) == "push")
            EXPECT_GT(least, 230 + 100);
        else
            EXPECT_LT(least, 0);
    }
}

// What robots see and touch of an obstacle beside the scene's mesh: its prism answers every
// beam as the mesh's own selector does, and a robot's part against it is measured exactly.
TEST(Obstacles, ShapesAnswerAsTheirMesh)
{
    irr::IrrlichtDevice* device = test_support::create_null_device();
    ASSERT_NE(device, nullptr);
    std::vector<Sobstacle> all(3);
    all[0].x = 0, all[0].z = 0, all[0].length = 400, all[0].width = 200, all[0].heading = 30;
    all[1].shape = Sobstacle::CYLINDER, all[1].x = 900, all[1].z = 300, all[1].length = all[1].width = 300;
    all[1].height = 300;
    all[2].x = -700, all[2].z = 600, all[2].length = 100, all[2].width = 600, all[2].heading = -75;
    irr::scene::ISceneManager* smgr = device->getSceneManager();
    irr::scene::IMeshSceneNode* node = add_obstacles(smgr, all);
    Cobstacle_shapes shapes;
    shapes.assign(all);
    std::uint64_t z = 12345;
    auto next = [&z] { // [0, 1)
        z = z * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(z >> 11) / 9007199254740992.0;
    };
    int hits = 0, from_inside = 0;
    for (int k = 0; k < 2000; ++k) {
        const irr::core::vector3df from(static_cast<irr::f32>(-1500 + 3000 * next()), static_cast<irr::f32>(10 + 300 * next()),
                                        static_cast<irr::f32>(-1500 + 3000 * next()));
        const double a = 2 * irr::core::PI64 * next();
        const irr::core::line3df beam(from, from + irr::core::vector3df(static_cast<irr::f32>(3000 * std::cos(a)),
                                                                       static_cast<irr::f32>(-200 * next()),
                                                                       static_cast<irr::f32>(3000 * std::sin(a))));
        irr::core::vector3df at;
        irr::core::triangle3df triangle;
        irr::scene::ISceneNode* found = nullptr;
        const bool mesh_hit = node->getTriangleSelector() &&
                              smgr->getSceneCollisionManager()->getCollisionPoint(beam, node->getTriangleSelector(), at,
                                                                                  triangle, found);
        const irr::f32 d = shapes.nearest_hit(beam);
        // A beam that starts inside meets the far side.
        bool inside = false;
        for (const Sobstacle& o : all) {
            const auto c = obstacle_footprint(o);
            int left = 0;
            for (size_t i = 0; i < c.size(); ++i) {
                const auto& p = c[i];
                const auto& q = c[(i + 1) % c.size()];
                left += (q.first - p.first) * (from.Z - p.second) - (q.second - p.second) * (from.X - p.first) > 0;
            }
            inside = inside || (from.Y < o.height && (left == 0 || left == static_cast<int>(c.size())));
        }
        if (inside)
            ++from_inside;
        ASSERT_EQ(mesh_hit, std::isfinite(d)) << "beam " << k << ": the mesh " << (mesh_hit ? "sees" : "misses")
                                              << " what the prisms answer with " << d;
        if (mesh_hit) {
            ++hits;
            EXPECT_NEAR(d, at.getDistanceFrom(from), 0.5f) << k;
        }
    }
    EXPECT_GT(hits, 200);
    EXPECT_GT(from_inside, 5);

    // A part 100 mm from the crate's long side, then on it.
    irr::scene::ISceneNode* part = smgr->addCubeSceneNode(100);
    const double h = 30 * irr::core::DEGTORAD64;
    const irr::f32 out = 100 + 50 + 100; // half the width, the gap, half the cube
    part->setPosition(irr::core::vector3df(static_cast<irr::f32>(-std::sin(h) * out), 20, static_cast<irr::f32>(std::cos(h) * out)));
    part->setRotation(irr::core::vector3df(0, -30, 0));
    part->updateAbsolutePosition();
    const irr::scene::ISceneNode* parts[] = {part};
    Srobot_reading r = shapes.measure(parts, 1);
    EXPECT_FALSE(r.contact);
    EXPECT_EQ(r.nearest, 0);
    EXPECT_NEAR(r.clearance, 100, 0.05f);
    part->setPosition(irr::core::vector3df(850, 20, 300)); // in the cylinder
    part->updateAbsolutePosition();
    r = shapes.measure(parts, 1);
    EXPECT_TRUE(r.contact);
    EXPECT_EQ(r.nearest, 1);
    part->setPosition(irr::core::vector3df(850, 400, 300)); // over it
    part->updateAbsolutePosition();
    EXPECT_FALSE(shapes.measure(parts, 1).contact);
    device->drop();
}

namespace {

// Each step's fields of a trace after its header.
std::vector<std::vector<std::string>> trace_rows(const std::string& path)
{
    std::istringstream in(test_support::read_file(path));
    std::vector<std::vector<std::string>> rows;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        rows.push_back(split_fields(line));
        if (!line.empty() && line.back() == ',')
            rows.back().emplace_back(); // the last field, empty
    }
    return rows;
}

} // namespace

// Obstacles drawn for an episode are seen, touched and pushed out of as the very same
// obstacles given for the run: the two traces agree step for step.
TEST(Randomised, DrawnObstaclesActAsTheSameObstaclesGiven)
{
    Scratch_dir dir;
    test_support::write_file(dir.file("r.txt"), "obstacles 4 box 500 500 height 200 gap 2000 turn 20\n");
    for (const char* contact : {"pass", "push"}) {
        SCOPED_TRACE(contact);
        const std::string common = std::string("--time 12 --no-telemetry --contact ") + contact;
        const test_support::Program_outcome drawn = run(dir, common + " --randomise r.txt --trace a.csv --summary a.json");
        ASSERT_EQ(drawn.code, 0) << drawn.err;
        // What the episode drew, beside the trace.
        const nlohmann::json e = nlohmann::json::parse(test_support::read_file(dir.file("a.episodes.jsonl")));
        EXPECT_EQ(e["robot"], 0);
        EXPECT_EQ(e["time_ms"], 0);
        EXPECT_EQ(e["seed"], 0);
        ASSERT_EQ(e["obstacles"].size(), 4u);
        // The places to a tenth of a millimetre and the headings to a thousandth of a degree, as drawn.
        std::ostringstream given;
        given << std::fixed;
        for (const nlohmann::json& o : e["obstacles"])
            given << "box " << std::setprecision(1) << o[0].get<double>() * 1000 << ' ' << o[1].get<double>() * 1000
                  << " 500 500 height 200 heading " << std::setprecision(3) << o[2].get<double>() << '\n';
        test_support::write_file(dir.file("o.txt"), given.str());
        const test_support::Program_outcome fixed = run(dir, common + " --obstacles o.txt --trace b.csv");
        ASSERT_EQ(fixed.code, 0) << fixed.err;
        EXPECT_EQ(test_support::read_file(dir.file("a.csv")).substr(0, 200), test_support::read_file(dir.file("b.csv")).substr(0, 200));
        const auto a = trace_rows(dir.file("a.csv")), b = trace_rows(dir.file("b.csv"));
        ASSERT_EQ(a.size(), b.size());
        // Pushed out, the robot goes on from a place the two searches may find a hair apart: the
        // runs are compared through the first pushes.
        const bool push = std::string(contact) == "push";
        size_t until = a.size();
        int touching = 0;
        for (size_t k = 0; k < until; ++k) {
            ASSERT_EQ(a[k].size(), 18u);
            ASSERT_EQ(b[k].size(), 18u);
            // x, z, front: within a millimetre (a push's search stops within one of where the
            // contact ends).
            const double within = push ? 3.0 : 1.0;
            for (const int c : {1, 2, 10})
                ASSERT_NEAR(std::stod(a[k][c]), std::stod(b[k][c]), within) << "step " << k << ", column " << c;
            ASSERT_EQ(a[k][13], b[k][13]) << "contact at step " << k;
            ASSERT_EQ(a[k][15], b[k][15]) << "obstacle contact at step " << k;
            ASSERT_EQ(a[k][17], b[k][17]) << "nearest obstacle at step " << k;
            touching += a[k][15] == "1";
            if (push && touching == 1 && until == a.size())
                until = std::min(a.size(), k + 100);
        }
        EXPECT_GT(touching, 0) << "the built-in autopilot never met a box";
        const nlohmann::json s = nlohmann::json::parse(test_support::read_file(dir.file("a.json")));
        if (!push) {
            EXPECT_EQ(s["obstacle_contact"]["steps"].get<int>(), touching);
        }
        EXPECT_FALSE(s["obstacles_touched"].empty());
    }
}

// A randomisation that cannot be used: one line naming the file and the line, exit 2, nothing
// written.
TEST(Randomised, BadFilesRunNothing)
{
    Scratch_dir dir;
    const struct {
        const char* text;
        const char* args;
        const char* said;
    } cases[] = {
        {"mass 1.1 0.9\n", "", "zurido-run: r.txt, line 1: the range of 'mass' goes from 1.1 up to 0.9"},
        {"friction 0.9 1.1\n", "", "zurido-run: r.txt, line 1: 'friction' needs a robot whose motion has it"},
        {"\nobstacles 40 box 800 800 gap 3000\n", "", "zurido-run: r.txt, line 2: "},
        {"motor 1 2\n", "--robots 2", "zurido-run: --randomise: episodes are drawn for a robot alone or a batch"},
    };
    for (const auto& c : cases) {
        test_support::write_file(dir.file("r.txt"), c.text);
        const test_support::Program_outcome out =
            run(dir, std::string("--randomise r.txt --trace t.csv --summary s.json ") + c.args);
        EXPECT_EQ(out.code, 2) << c.text;
        EXPECT_EQ(out.err.rfind(c.said, 0), 0u) << out.err;
        EXPECT_EQ(std::count(out.err.begin(), out.err.end(), '\n'), 1) << out.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("t.csv"))) << c.text;
        EXPECT_FALSE(std::filesystem::exists(dir.file("t.episodes.jsonl"))) << c.text;
        EXPECT_FALSE(std::filesystem::exists(dir.file("telemetry_file.csv"))) << c.text;
    }
}
