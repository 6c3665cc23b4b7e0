// Several robots on one track: one robot is today's run, robots see and touch each other, the
// race ends and ranks by its rules, and reruns are byte-identical.
#include "app/race.h"
#include "app/replay.h"
#include "app/runner.h"
#include "sim/lidar_animator.h"
#include "sim/on_board_camera_animator.h"
#include "sim/robot_animator.h"
#include "base/trace_reader.h"
#include "sim/sensor.h"
#include "support/console_capture.h"
#include "support/archive.h"
#include "support/null_app.h"
#include "support/runs.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

using namespace irr;
using test_support::Null_app;
using test_support::Scratch_dir;

namespace {

int run_quietly(const Srun_options& o, std::string* out = nullptr) { return test_support::run_in_process(o, out); }

Srun_options options_in(const Scratch_dir& dir, const std::string& name)
{
    return test_support::run_options_in(dir, name);
}

void move_robot(Crobot& r, const core::vector3df& position, f32 rotation_y)
{
    r.set_pose(position, core::vector3df(0, rotation_y, 180));
    r.robot_node->updateAbsolutePosition();
    for (scene::ISceneNode* child : r.robot_node->getChildren())
        child->updateAbsolutePosition();
}

// Runs the lidars of `r` where it stands (time is unused by them).
void measure_lidars(Crobot& r)
{
    for (scene::IMeshSceneNode* n : {r.lidar_left_node, r.lidar_right_node, r.lidar_front_node, r.lidar_top_node})
        n->OnAnimate(0);
}

// A race on the null driver; the robots stand still until a test moves them.
struct Race_fixture : ::testing::Test {
    void build(int robots, const std::string& archive = test_support::built_archive())
    {
        sim.reset(new Null_app(archive));
        ASSERT_TRUE(sim->started());
        test_support::Console_capture console;
        std::string error;
        const bool built = build_race(race, sim->app(), robots, error);
        console.take();
        ASSERT_TRUE(built) << error;
    }
    std::unique_ptr<Null_app> sim;
    Crace race;
};

} // namespace

// One robot is exactly the run without the option: same files, no race in the summary.
TEST(Race, OneRobotIsTodaysRun)
{
    Scratch_dir dir;
    Srun_options plain = options_in(dir, "plain");
    plain.laps = 2;
    Srun_options one = options_in(dir, "one");
    one.laps = 2;
    one.robots = 1;
    ASSERT_EQ(run_quietly(plain), RUN_DONE);
    ASSERT_EQ(run_quietly(one), RUN_DONE);
    EXPECT_TRUE(test_support::read_file(plain.telemetry) == test_support::read_file(one.telemetry));
    EXPECT_TRUE(test_support::read_file(plain.trace) == test_support::read_file(one.trace));
    const nlohmann::json s = nlohmann::json::parse(test_support::read_file(one.summary));
    EXPECT_FALSE(s.contains("robots"));
    EXPECT_FALSE(s["options"].contains("robots"));
}

// A robot behind another reads it with its front lidar, nearer than the wall beyond; its own
// parts are never seen, and the arch-looking lidar sees none.
TEST_F(Race_fixture, RobotsSeeEachOtherButNotThemselves)
{
    build(2);
    Crobot& behind = race.robot(0);
    Crobot& ahead = race.robot(1);
    // Robot 0 at its start faces -x along a straight: put robot 1 a metre ahead of it.
    const core::vector3df start = behind.start.position;
    move_robot(ahead, start - core::vector3df(1000, 0, 0), behind.start.rotation_y);
    race.capture();
    measure_lidars(behind);
    const f32 front = behind.lidar_front->distance;
    // From the front lidar (160 mm ahead of the centre) to robot 1's chassis (115 mm behind its
    // centre; the beam passes between the wheels): 725 mm, within the noise (50 mm deviation).
    EXPECT_NEAR(front, 1000 - 160 - 115, 200);

    // Without robot 1 on the track the front lidar sees the wall far beyond.
    race.retire(1, "test");
    move_robot(ahead, start + core::vector3df(0, 0, 50000), 0);
    race.capture();
    measure_lidars(behind);
    EXPECT_TRUE(behind.lidar_front->distance == 0 || behind.lidar_front->distance > front + 1000)
        << behind.lidar_front->distance;

    // Which robot a beam belongs to is what is left out: robot 0's own beam, told it is robot
    // 1's, sees nothing of robot 1 and nothing of robot 0 either (it starts inside its housing).
    move_robot(ahead, start - core::vector3df(1000, 0, 0), behind.start.rotation_y);
    race.capture();
    Crobot_shapes shapes;
    shapes.resize(2);
    for (int i = 0; i < 2; ++i) {
        const scene::ISceneNode* parts[9];
        shapes.capture(i, parts, race.robot(i).parts(parts));
    }
    const core::line3df beam = lidar_beam(behind.lidar_front_node);
    EXPECT_NEAR(shapes.nearest_hit(beam, 0), 1000 - 160 - 115, 1); // the chassis: the beam passes between the wheels
    EXPECT_TRUE(std::isinf(shapes.nearest_hit(beam, 1)));
    EXPECT_TRUE(std::isinf(shapes.nearest_hit(lidar_beam(ahead.lidar_front_node), 1)));
    EXPECT_EQ(ahead.lidar_top->robots, nullptr);
    EXPECT_EQ(ahead.lidar_front->robot_index, 1);
}

// In the window every robot's frame runs before the on-board camera follows its robot: riding
// on any robot, the camera stands where that robot is after the frame, not where it was before.
// And the lap panel shows the laps of the robot ridden on.
TEST_F(Race_fixture, OnBoardViewAndLapsFollowTheRiddenRobot)
{
    build(3);
    Capp& app = sim->app();
    app.race = &race;
    app.robot.engage_autopilot(sim->now());
    race.engage_all(sim->now());
    app.smgr->setActiveCamera(app.onboard_camera);
    for (int ridden : {0, 2, 1}) {
        app.onboard_robot = ridden;
        app.onboard_camera_animator->followed_node = race.robot(ridden).robot_node;
        for (int k = 0; k < 30; ++k) {
            test_support::Console_capture console;
            sim->frame(10);
            console.take();
        }
        core::vector3df expected(app.onboard_camera_animator->ahead, -app.onboard_camera_animator->above, 0);
        race.robot(ridden).robot_node->getAbsoluteTransformation().transformVect(expected);
        EXPECT_LT(app.onboard_camera->getPosition().getDistanceFrom(expected), 0.01f)
            << "robot " << ridden << " moved on after the camera followed it";
    }

    // Robot 1 ridden on: its laps in the panel, robot 0's again when riding it.
    race.robot(1).lap_times.clear();
    race.robot(1).lap_times.push_back(7.25f);
    race.robot(1).best_lap_time = 7.25f;
    app.update_hud();
    EXPECT_EQ(core::stringc(app.hud_lap1_time->getText()), "7.25s");
    EXPECT_EQ(core::stringc(app.hud_lap1_label->getText()), "Lap 1");
    app.onboard_robot = 0;
    app.update_hud();
    EXPECT_EQ(core::stringc(app.hud_lap1_label->getText()), "Lap --") << "robot 0 has no lap yet";
    app.race = nullptr;
}

// Every robot of a race and of a batch on threads reads one world, and running leaves it as it
// was: one description object for all, the arch, the walls and the start where they stood.
TEST(Race, RobotsShareOneWorldThatRunningLeavesAsItWas)
{
    for (bool apart : {false, true}) {
        Null_app sim(test_support::built_archive());
        ASSERT_TRUE(sim.started());
        test_support::Console_capture console;
        Capp& app = sim.app();
        std::string error;
        Crace r;
        ASSERT_TRUE(apart ? build_batch(r, app, 4, error) : build_race(r, app, 3, error)) << error;
        r.set_threads(2);
        const Sworld& w = r.world();
        ASSERT_TRUE(w.robot && w.arch && !w.walls.empty() && w.hittable);
        const core::aabbox3df gate = w.arch->getTransformedBoundingBox();
        const core::vector3df start = w.start.position;
        app.robot.engage_autopilot(0);
        r.engage_all(0);
        for (u32 now = 10; now <= 3000; now += 10)
            r.step(now);
        for (int i = 0; i < r.size(); ++i)
            EXPECT_EQ(r.robot(i).described().get(), w.robot.get()) << "robot " << i << (apart ? " of the batch" : "");
        EXPECT_EQ(&r.world(), &w);
        EXPECT_EQ(w.arch, app.arch_node);
        EXPECT_EQ(w.walls, std::vector<const scene::IMeshSceneNode*>{app.border_node});
        EXPECT_TRUE(w.arch->getTransformedBoundingBox() == gate);
        EXPECT_EQ(w.start.position, start);
        EXPECT_EQ(w.start.position, app.robot.start.position);
        console.take();
    }
}

// A race's state taken between two steps and put back: every robot goes on as before, seeing and
// touching the others as before, and the race ranks them as before.
TEST_F(Race_fixture, RestoredStateGoesOnAsBefore)
{
    build(3);
    test_support::Console_capture console; // lap lines
    Capp& app = sim->app();
    u32 now = 0;
    app.robot.engage_autopilot(now);
    race.engage_all(now);
    for (; now < 500; now += 10) // still in the grid: the robots see each other
        race.step(now + 10);
    const Crace::Sstate saved = race.save_state();
    auto branch = [&] {
        std::vector<std::vector<double>> seen;
        for (u32 t = now + 10; t <= now + 8000; t += 10) {
            race.step(t);
            race.update(1);
            std::vector<double> v;
            for (int i = 0; i < race.size(); ++i) {
                const Crace::Sentry& e = race.entry(i);
                const core::vector3df p = e.robot->robot_node->getAbsolutePosition();
                v.insert(v.end(), {p.X, p.Z, e.robot->robot_animator->speed, e.robot->lidar_front->distance,
                                   e.wall.clearance, e.robot_reading.clearance, static_cast<double>(e.robot_reading.nearest),
                                   static_cast<double>(e.robot_steps), static_cast<double>(race.counted_laps(i)),
                                   static_cast<double>(e.finished)});
            }
            for (int i : race.standings())
                v.push_back(i);
            seen.push_back(v);
        }
        return seen;
    };
    const auto first = branch();
    race.restore_state(saved);
    const auto again = branch();
    ASSERT_EQ(first.size(), again.size());
    for (size_t k = 0; k < first.size(); ++k)
        ASSERT_TRUE(first[k] == again[k]) << "step " << k << " after the restore differs";
    EXPECT_GE(race.counted_laps(race.standings().front()), 1u);
}

// Contact and clearance between robots, measured on the ground plane like walls.
TEST_F(Race_fixture, ContactAndClearanceBetweenRobots)
{
    build(3);
    const core::vector3df start = race.robot(0).start.position;
    const f32 heading = race.robot(0).start.rotation_y;
    // Robot 2 far away; robot 1 at a distance along the travel direction (chassis 230 long,
    // rear wheels out to about 124 mm behind the centre, lidar housings about 170 ahead).
    move_robot(race.robot(2), start + core::vector3df(0, 0, 30000), heading);
    struct Case {
        f32 ahead;
        bool contact;
        f32 clearance_low, clearance_high;
    } cases[] = {
        {0, true, 0, 0},            // on top of each other
        {250, true, 0, 0},          // overlapping
        {400, false, 50, 150},      // about 400 - 294 = 106 mm apart
        {800, false, INFINITY, INFINITY}, // beyond the 300 mm range
    };
    for (const Case& c : cases) {
        move_robot(race.robot(1), start - core::vector3df(c.ahead, 0, 0), heading);
        race.capture();
        std::vector<Srobot_reading> readings;
        Crobot_shapes shapes;
        shapes.resize(3);
        for (int i = 0; i < 3; ++i) {
            const scene::ISceneNode* parts[9];
            shapes.capture(i, parts, race.robot(i).parts(parts));
        }
        shapes.measure(readings);
        SCOPED_TRACE(c.ahead);
        EXPECT_EQ(readings[0].contact, c.contact);
        EXPECT_EQ(readings[1].contact, c.contact);
        EXPECT_FALSE(readings[2].contact);
        EXPECT_EQ(readings[2].nearest, -1);
        EXPECT_GE(readings[0].clearance, c.clearance_low);
        EXPECT_LE(readings[0].clearance, c.clearance_high);
        EXPECT_EQ(readings[0].clearance, readings[1].clearance);
        if (!std::isinf(c.clearance_high)) {
            EXPECT_EQ(readings[0].nearest, 1);
            EXPECT_EQ(readings[1].nearest, 0);
        }
    }
}

// The race ends when the leader has its laps and every other robot has crossed the line once
// more; standings by laps, then by when the last one was completed.
TEST_F(Race_fixture, EndAndStandingsFollowTheRules)
{
    build(4);
    // Laps and crossings are set by hand: robot r has `laps` laps, the last completed at `ms`.
    auto set = [&](int r, unsigned laps, u32 ms) {
        Crobot& robot = race.robot(r);
        robot.lap_count = laps;
        robot.last_gate_time = ms;
        robot.first_gate_pending = false;
    };
    set(0, 2, 11000);
    set(1, 2, 10500);
    set(2, 1, 9000);
    set(3, 0, 0);
    race.robot(3).first_gate_pending = true;
    EXPECT_FALSE(race.update(3));
    EXPECT_EQ(race.standings(), (std::vector<int>{1, 0, 2, 3}));
    EXPECT_EQ(race.gap_text(0, 1), "+0.500 s");
    EXPECT_EQ(race.gap_text(2, 1), "+1 lap");
    EXPECT_EQ(race.gap_text(3, 1), "+2 laps");

    set(0, 3, 16000); // robot 0 takes the flag
    EXPECT_FALSE(race.update(3));
    EXPECT_TRUE(race.entry(0).finished);
    set(1, 3, 16200); // crosses after the flag: finished, one lap more
    set(2, 2, 15000); // crossed before the flag: still running
    EXPECT_FALSE(race.update(3));
    EXPECT_TRUE(race.entry(1).finished);
    EXPECT_FALSE(race.entry(2).finished);
    set(2, 2, 17000); // its next crossing (still a lap down) finishes it
    race.retire(3, "the autopilot disconnected");
    EXPECT_TRUE(race.update(3));
    // Laps after the finish do not count.
    set(0, 5, 30000);
    EXPECT_EQ(race.counted_laps(0), 3u);
    EXPECT_EQ(race.standings(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(race.gap_text(1, 0), "+0.200 s");
    EXPECT_EQ(race.gap_text(2, 0), "+1 lap");
}

// Telemetry files of robots 1.. sit next to robot 0's.
TEST(Race, TelemetryPaths)
{
    struct Case {
        const char* robot0;
        int index;
        const char* expected;
    } cases[] = {
        {"telemetry_file.csv", 0, "telemetry_file.csv"},
        {"telemetry_file.csv", 3, "telemetry_file_robot3.csv"},
        {"out/run.1/t", 1, "out/run.1/t_robot1"},
        {".hidden", 2, ".hidden_robot2"},
        {"a.b.csv", 12, "a.b_robot12.csv"},
        {"/dev/null", 5, "/dev/null"}, // not a regular file: it takes every robot's
    };
    for (const Case& c : cases)
        EXPECT_EQ(Crace::telemetry_path(c.robot0, c.index), c.expected);
}

// A race run twice gives the same files; every robot has its own telemetry and trace lines,
// and the summary ranks them.
TEST(Race, RerunsAreByteIdenticalAndTheSummaryRanksTheField)
{
    Scratch_dir dir;
    auto run = [&](const std::string& name) {
        Srun_options o = options_in(dir, name);
        o.robots = 4;
        o.laps = 2;
        std::string out;
        EXPECT_EQ(run_quietly(o, &out), RUN_DONE) << out;
        std::vector<std::string> files{test_support::read_file(o.trace)};
        for (int i = 0; i < 4; ++i)
            files.push_back(test_support::read_file(Crace::telemetry_path(o.telemetry, i)));
        nlohmann::ordered_json s = nlohmann::ordered_json::parse(test_support::read_file(o.summary));
        s.erase("wall_clock_s");
        s.erase("real_time_factor");
        s["options"].erase("telemetry");
        s["options"].erase("trace");
        s["options"].erase("summary");
        for (auto& r : s["robots"])
            r.erase("telemetry");
        files.push_back(s.dump());
        return std::make_pair(files, out);
    };
    const auto a = run("a"), b = run("b");
    ASSERT_EQ(a.first.size(), b.first.size());
    for (size_t i = 0; i < a.first.size(); ++i)
        EXPECT_TRUE(a.first[i] == b.first[i]) << "file " << i << " differs between two runs";

    const nlohmann::json s = nlohmann::json::parse(a.first.back());
    EXPECT_EQ(s["stop_reason"], "laps");
    ASSERT_EQ(s["robots"].size(), 4u);
    EXPECT_EQ(s["standings"].size(), 4u);
    EXPECT_EQ(s["robots"][s["standings"][0].get<int>()]["position"], 1);
    EXPECT_EQ(s["robots"][s["standings"][0].get<int>()]["laps"], 2);
    for (const auto& r : s["robots"]) {
        EXPECT_EQ(r["driver"], "built-in");
        EXPECT_TRUE(r["telemetry_hash"].is_string());
    }
    // The trace: a header and four lines a step, robot first.
    const std::string& trace = a.first[0];
    EXPECT_EQ(trace.compare(0, 12, "robot,time_m"), 0);
    EXPECT_NE(trace.find("\n3,10,"), std::string::npos);
    const long lines = std::count(trace.begin(), trace.end(), '\n');
    EXPECT_EQ(lines, 1 + 4 * s["steps"].get<long>());
    // Robot 0's lap lines are the window's; the others say whose they are.
    EXPECT_NE(a.second.find("\n#1 "), std::string::npos);
    EXPECT_NE(a.second.find("Robot 1: #1 "), std::string::npos);
    EXPECT_NE(a.second.find("Standings:\n1. "), std::string::npos);
}

// A grid that runs into a wall is refused before anything runs; a smaller one fits.
TEST(Race, GridThatDoesNotFitIsRefused)
{
    Scratch_dir dir;
    std::map<std::string, std::string> entries = test_support::read_archive(test_support::built_archive());
    // A single wall across the way, 1 m behind the start: rows 0 fit, row 1 stands in it.
    entries["bordure v2.STL"] = test_support::border_box_stl(9500, 9700, -6000, -4000);
    test_support::write_archive(dir.file("wall.pk3"), entries);
    Srun_options o = options_in(dir, "grid");
    o.archive = dir.file("wall.pk3");
    o.time_s = 0.1;
    o.robots = 3;
    std::string out;
    EXPECT_EQ(run_quietly(o, &out), RUN_BAD_ARGUMENTS);
    EXPECT_NE(out.find("zurido-run: --robots 3: a grid of 3 robots does not fit between the walls"), std::string::npos)
        << out;
    EXPECT_EQ(nlohmann::json::parse(test_support::read_file(o.summary))["stop_reason"], "start failed");
    o.robots = 2;
    EXPECT_EQ(run_quietly(o, &out), RUN_DONE) << out;
}

// Contact with another robot ends a run with --stop-on-contact, as a wall does.
TEST(Race, StopOnContactCountsRobots)
{
    Scratch_dir dir;
    Srun_options o = options_in(dir, "contact");
    o.robots = 2;
    o.stop_on_contact = true;
    std::string out;
    ASSERT_EQ(run_quietly(o, &out), RUN_WALL_CONTACT) << out;
    const nlohmann::json s = nlohmann::json::parse(test_support::read_file(o.summary));
    EXPECT_EQ(s["stop_reason"], "robot contact");
    EXPECT_EQ(s["robots"][0]["robot_contact"]["steps"], 1);
    EXPECT_EQ(s["robots"][0]["touched"], nlohmann::json::array({1}));
    // Before anyone has a lap there is no gap to show; one step is one step.
    EXPECT_NE(out.find("Standings:\n1. Robot 0 (built-in): 0 laps, best -, robot contact in 1 step\n"
                       "2. Robot 1 (built-in): 0 laps, best -, robot contact in 1 step\n"),
              std::string::npos)
        << out;
}

// A batch is N runs alone: robot i of `--robots N --apart --seed S` writes the telemetry of a
// run alone with seed S + i, whatever the number of threads; unseeded, robot 0 is the plain run
// and robot i seed i's.
TEST(Batch, EachRobotIsARunAlone)
{
    Scratch_dir dir;
    auto run = [&](const std::string& name, unsigned robots, bool seeded, std::uint64_t seed, unsigned threads = 1) {
        Srun_options o = options_in(dir, name);
        o.robots = robots;
        o.apart = robots > 1;
        o.threads = threads;
        o.time_s = 8;
        o.laps = 1000;
        o.seeded = seeded;
        o.seed = seed;
        std::string out;
        EXPECT_EQ(run_quietly(o, &out), RUN_DONE) << out;
        return o.telemetry;
    };
    const std::string batch = run("batch", 5, true, 5, 1), threaded = run("threaded", 5, true, 5, 3);
    for (int i = 0; i < 5; ++i) {
        const std::string alone = run("alone" + std::to_string(i), 1, true, 5 + i);
        EXPECT_TRUE(test_support::read_file(Crace::telemetry_path(batch, i)) == test_support::read_file(alone))
            << "robot " << i << " of the batch differs from its run alone";
        EXPECT_TRUE(test_support::read_file(Crace::telemetry_path(threaded, i)) == test_support::read_file(alone))
            << "robot " << i << " of the batch on three threads differs from its run alone";
    }
    EXPECT_TRUE(test_support::read_file(dir.file("batch-trace.csv")) == test_support::read_file(dir.file("threaded-trace.csv")));
    const std::string unseeded = run("unseeded", 2, false, 0);
    EXPECT_TRUE(test_support::read_file(unseeded) == test_support::read_file(run("plain", 1, false, 0)));
    EXPECT_TRUE(test_support::read_file(Crace::telemetry_path(unseeded, 1)) ==
                test_support::read_file(run("seed1", 1, true, 1)));
}

// A batch waiting for its client does the sensors' walls' work for the next step meanwhile:
// the same readings and motion, bit for bit, as a batch that does not, on one thread and on
// two, through a reset and a restore, for the design's robot and for the scanner car. What was
// looked ahead is used for the same beams only: with the walls hidden after the look-ahead,
// robots that stand where they stood still read them; a robot moved elsewhere measures anew
// and reads nothing. (On one thread, where the look-ahead goes robot by robot as asked.)
TEST(Batch, LookingAheadChangesNoReading)
{
    for (const std::string& robot : {std::string(), std::string(ZURIDO_SOURCE_DIR) + "/robots/scanner.robot"})
        for (int threads : {1, 2}) {
            SCOPED_TRACE((robot.empty() ? "the design's robot" : robot) + ", " + std::to_string(threads) + " threads");
            Null_app plain_sim(test_support::built_archive(), nullptr, robot),
                ahead_sim(test_support::built_archive(), nullptr, robot);
            ASSERT_TRUE(plain_sim.started() && ahead_sim.started());
            test_support::Console_capture console; // lap lines
            Crace plain, ahead;
            std::string error;
            ASSERT_TRUE(build_batch(plain, plain_sim.app(), 4, error)) << error;
            ASSERT_TRUE(build_batch(ahead, ahead_sim.app(), 4, error)) << error;
            plain.set_threads(threads);
            ahead.set_threads(threads);
            plain_sim.app().robot.engage_autopilot(0);
            ahead_sim.app().robot.engage_autopilot(0);
            plain.engage_all(0);
            ahead.engage_all(0);
            auto seen = [](Crace& r) {
                std::vector<f32> v;
                for (int i = 0; i < r.size(); ++i) {
                    const Crobot& b = r.robot(i);
                    v.insert(v.end(), b.state.readings.begin(), b.state.readings.end());
                    const core::vector3df p = b.robot_node->getAbsolutePosition();
                    v.insert(v.end(), {p.X, p.Z, b.state.motion.speed});
                }
                return v;
            };
            Crace::Sstate saved_plain, saved_ahead;
            for (u32 now = 10; now <= 3000; now += 10) {
                // Some robots before the answer, the others left to the step, as a client's
                // time allows (the other threads take some meanwhile, however many).
                ahead.begin_look_ahead();
                for (u32 k = 0; k < now / 10 % 6 && ahead.look_ahead_one(); ++k) {
                }
                if (threads > 1 && now / 10 % 3 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                ahead.end_look_ahead();
                if (now == 1000)
                    for (Crace* r : {&plain, &ahead}) {
                        r->robot(2).reset_to_rest(now - 10);
                        r->robot(2).engage_autopilot(now - 10);
                    }
                if (now == 1500) {
                    saved_plain = plain.save_state();
                    saved_ahead = ahead.save_state();
                }
                if (now == 2500) {
                    plain.restore_state(saved_plain);
                    ahead.restore_state(saved_ahead);
                }
                plain.step(now);
                ahead.step(now);
                ASSERT_TRUE(seen(plain) == seen(ahead)) << "at " << now << " ms";
            }
            if (threads > 1)
                continue;
            // The walls hidden once looked ahead for every robot: the same beams keep what they met.
            const std::vector<f32> before = seen(ahead);
            ahead.begin_look_ahead();
            while (ahead.look_ahead_one()) {
            }
            ahead.end_look_ahead();
            for (scene::ISceneNode* n : ahead.world().hittable->getChildren())
                n->setVisible(false);
            // Robot 1 moved elsewhere (a quarter metre sideways, not its start either).
            Srobot_start elsewhere = ahead.robot(1).start;
            elsewhere.position.Z += 250;
            ahead.robot(1).place(elsewhere);
            ahead.step(3010);
            plain.step(3010);
            for (int i : {0, 3}) {
                const std::vector<f32>& now_plain = plain.robot(i).state.readings;
                EXPECT_TRUE(now_plain == ahead.robot(i).state.readings) << "robot " << i << " measured anew";
            }
            const std::vector<f32>& moved = ahead.robot(1).state.readings;
            EXPECT_TRUE(std::all_of(moved.begin(), moved.end(), [](f32 v) { return v == 0; }))
                << "robot 1, moved, used what it looked ahead from elsewhere";
            EXPECT_NE(before, seen(ahead));
            console.take();
        }
}

// The sliding car goes through what the design's robot does: each robot of a batch is its run
// alone, its trace carries the side-slip and the wheels' angle and reads back, a restored
// race goes on as before, and the front wheels stand at the model's steering angle.
TEST(SlidingCar, BatchesTracesRestoresAndWheels)
{
    const std::string robot = std::string(ZURIDO_SOURCE_DIR) + "/robots/tenth.robot";
    Scratch_dir dir;
    auto run = [&](const std::string& name, unsigned robots, std::uint64_t seed) {
        Srun_options o = options_in(dir, name);
        o.robot = robot;
        o.robots = robots;
        o.apart = robots > 1;
        o.time_s = 4;
        o.seeded = true;
        o.seed = seed;
        o.trace = dir.file(name + "-trace.csv");
        std::string out;
        EXPECT_EQ(run_quietly(o, &out), RUN_DONE) << out;
        return o;
    };
    const Srun_options batch = run("batch", 3, 7);
    for (int i = 0; i < 3; ++i) {
        const Srun_options alone = run("alone" + std::to_string(i), 1, 7 + i);
        EXPECT_TRUE(test_support::read_file(Crace::telemetry_path(batch.telemetry, i)) ==
                    test_support::read_file(alone.telemetry))
            << "robot " << i << " of the batch differs from its run alone";
    }
    Strace trace;
    std::string error;
    ASSERT_TRUE(read_trace(dir.file("alone0-trace.csv"), trace_column_forms(), trace, error)) << error;
    ASSERT_TRUE(trace.slides);
    float most_steer = 0, most_slip = 0;
    for (const Strace_step& s : trace.robots[0].steps) {
        most_steer = std::max(most_steer, std::fabs(s.steer_angle));
        most_slip = std::max(most_slip, std::fabs(s.slip));
    }
    EXPECT_GT(most_steer, 1.0f);
    EXPECT_LE(most_steer, 0.4189f * 180 / core::PI + 1e-3f);
    EXPECT_GT(most_slip, 0.1f);
    Strace race_trace;
    ASSERT_TRUE(read_trace(dir.file("batch-trace.csv"), trace_column_forms(), race_trace, error)) << error;
    EXPECT_TRUE(race_trace.slides && race_trace.race && race_trace.robots.size() == 3u);

    Null_app sim(test_support::built_archive(), nullptr, robot);
    ASSERT_TRUE(sim.started());
    Crace race;
    {
        test_support::Console_capture console;
        ASSERT_TRUE(build_race(race, sim.app(), 2, error)) << error;
    }
    test_support::Console_capture console; // lap lines
    u32 now = 0;
    sim.app().robot.engage_autopilot(now);
    race.engage_all(now);
    for (; now < 1500; now += 10)
        race.step(now + 10);
    const Crace::Sstate saved = race.save_state();
    auto branch = [&] {
        std::vector<double> seen;
        for (u32 t = now + 10; t <= now + 3000; t += 10) {
            race.step(t);
            for (int i = 0; i < race.size(); ++i) {
                const Crobot& r = *race.entry(i).robot;
                const core::vector3df p = r.robot_node->getAbsolutePosition();
                seen.insert(seen.end(), {p.X, p.Z, r.state.motion.speed, r.state.motion.slip,
                                         r.state.motion.sliding.yaw_rate, r.state.motion.sliding.steer_angle});
                // The wheels at the model's angle, after the step.
                EXPECT_FLOAT_EQ(r.front_wheel_node_1->getRotation().Y,
                                static_cast<f32>(-r.state.motion.sliding.steer_angle * 180 / core::PI64));
            }
        }
        return seen;
    };
    const std::vector<double> first = branch();
    race.restore_state(saved);
    EXPECT_TRUE(first == branch()) << "the restored race went on otherwise";

    // Replayed, the wheels stand at the angle the trace recorded.
    Null_app viewer(test_support::built_archive(), nullptr, robot);
    ASSERT_TRUE(viewer.started());
    Creplay replay;
    std::string warnings;
    ASSERT_TRUE(replay.load({dir.file("alone0-trace.csv")}, error)) << error;
    replay.attach(viewer.app(), warnings);
    const Strace_step& s = trace.robots[0].steps[200];
    replay.seek(s.time_ms);
    replay.place();
    EXPECT_NEAR(viewer.app().robot.front_wheel_node_1->getRotation().Y, -s.steer_angle, 1e-4);
    EXPECT_NE(s.steer_angle, 0.0f);
}
