// Cost of one step of the run without a window, against the four lidar measurements of a step
// measured in the same run, on the same scene and along the same driven line.
#include "app/app.h"
#include "app/race.h"
#include "app/trace.h"
#include "sim/autopilot.h"
#include "sim/lidar_animator.h"
#include "sim/motion_kind.h"
#include "sim/scan_animator.h"
#include "sim/robot_animator.h"
#include "sim/wall_contact.h"
#include "take_turns.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace irr;

namespace {

double four_lidars_ns = 0; // the baseline, set by the first benchmark

// The simulator's console lines would drown the report: standard output goes to /dev/null
// while a run exists.
struct Silence {
    Silence()
    {
        std::fflush(stdout);
        saved = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~Silence()
    {
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
    int saved;
};

// The application as the runner sets it up: null driver, built archive, autopilot engaged.
struct Run {
    Silence silence;

    explicit Run(const std::string& robot = "")
    {
        char dir[] = "/tmp/zurido-bench-XXXXXX";
        folder = mkdtemp(dir) ? dir : "/tmp";
        app.reset(new Capp());
        app->archive_path = ZURIDO_ARCHIVE;
        app->robot_path = robot;
        app->telemetry_path = folder + "/telemetry_file.csv";
        ok = app->init(video::EDT_NULL);
        if (!ok)
            return;
        app->set_autopilot(&pilot);
        // As zurido-run sets it up: a race of one, whose lidars look only at the track.
        std::string error;
        ok = build_race(race, *app, 1, error);
        app->device->getTimer()->stop();
        app->device->getTimer()->setTime(0);
        app->robot.engage_autopilot(0);
        walls.reset(new Cwall_contact(robot_wall_contact(*app)));
    }
    ~Run()
    {
        if (ok)
            app->device->getTimer()->start();
        app.reset();
        std::remove((folder + "/telemetry_file.csv").c_str());
        rmdir(folder.c_str());
    }
    Swall_reading step(u32 step_ms)
    {
        now += step_ms;
        app->device->getTimer()->setTime(now);
        app->step_simulation(now);
        return walls->measure();
    }

    std::string folder;
    Cbasic_autopilot pilot;
    std::unique_ptr<Capp> app;
    Crace race;
    std::unique_ptr<Cwall_contact> walls;
    bool ok = false;
    u32 now = 0;
};

struct Pose {
    core::vector3df position, rotation;
};

// Poses of a driven stretch (3000 steps of 10 ms, about five laps).
std::vector<Pose> driven_poses(Run& run)
{
    std::vector<Pose> poses;
    for (int i = 0; i < 3000; ++i) {
        run.step(10);
        poses.push_back({run.app->robot.robot_node->getPosition(), run.app->robot.robot_node->getRotation()});
    }
    return poses;
}

// Puts the robot at the next pose; the caller updates the parts it measures from.
void place(Capp& app, const std::vector<Pose>& poses, size_t& at)
{
    const Pose& p = poses[at];
    at = (at + 1) % poses.size();
    app.robot.set_pose(p.position, p.rotation);
    app.robot.robot_node->updateAbsolutePosition();
}

// The robot at the next pose, then its four lidars' rays; the top one's reading.
f32 four_lidars_at_next(Capp& app, const std::vector<Pose>& poses, size_t& at)
{
    scene::ISceneNode* const nodes[4] = {app.robot.lidar_left_node, app.robot.lidar_right_node, app.robot.lidar_front_node,
                                         app.robot.lidar_top_node};
    Clidar_animator* const lidars[4] = {app.robot.lidar_left, app.robot.lidar_right, app.robot.lidar_front, app.robot.lidar_top};
    place(app, poses, at);
    for (int i = 0; i < 4; ++i) {
        nodes[i]->updateAbsolutePosition();
        lidars[i]->animateNode(nodes[i], 0);
    }
    return lidars[3]->distance;
}

// The four lidars along the driven line: each pose of the robot in turn, then the four rays.
void BM_four_lidars(benchmark::State& state)
{
    Run run;
    if (!run.ok) {
        state.SkipWithError("start-up failed");
        return;
    }
    const std::vector<Pose> poses = driven_poses(run);
    size_t at = 0;
    u64 count = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(four_lidars_at_next(*run.app, poses, at));
        ++count;
    }
    four_lidars_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / count;
    state.counters["ns_per_step"] = four_lidars_ns;
}

// Wall contact and clearance alone along the same line, for the breakdown of a step.
void BM_wall_contact(benchmark::State& state)
{
    Run run;
    if (!run.ok) {
        state.SkipWithError("start-up failed");
        return;
    }
    const std::vector<Pose> poses = driven_poses(run);
    Capp& app = *run.app;
    size_t at = 0;
    for (auto _ : state) {
        place(app, poses, at);
        for (scene::ISceneNode* part : app.robot.robot_node->getChildren())
            part->updateAbsolutePosition();
        benchmark::DoNotOptimize(run.walls->measure());
    }
}

// Whole steps of the run (frame without drawing, telemetry line, wall contact) at a step size.
void BM_run_step(benchmark::State& state)
{
    const u32 step_ms = static_cast<u32>(state.range(0));
    Run run;
    if (!run.ok) {
        state.SkipWithError("start-up failed");
        return;
    }
    u64 count = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(run.step(step_ms));
        ++count;
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / count;
    state.counters["ns_per_step"] = ns;
    state.counters["steps_per_s"] = 1e9 / ns;
    state.counters["x_real_time"] = 1e9 / ns * step_ms / 1000.0;
    if (four_lidars_ns > 0)
        state.counters["x_four_lidars"] = ns / four_lidars_ns;
    state.counters["laps"] = run.app->robot.lap_count;
}

// The ratio alone, robust to a machine whose load changes from one benchmark to the next:
// blocks of 500 whole steps at 10 ms and of 500 four-lidar measurements along a driven line
// take turns, and the ratio is that of the two sums.
void BM_step_over_lidars(benchmark::State& state)
{
    Run steps, lidars;
    if (!steps.ok || !lidars.ok) {
        state.SkipWithError("start-up failed");
        return;
    }
    const std::vector<Pose> poses = driven_poses(lidars);
    size_t at = 0;
    const auto [step_ns, lidar_ns] = take_turns(
        state, 500, [&] { benchmark::DoNotOptimize(steps.step(10)); }, 500,
        [&] { benchmark::DoNotOptimize(four_lidars_at_next(*lidars.app, poses, at)); });
    state.counters["step_us"] = step_ns / 1000;
    state.counters["four_lidars_us"] = lidar_ns / 1000;
    state.counters["x_four_lidars"] = step_ns / lidar_ns;
    state.counters["x_real_time"] = 10.0 / (step_ns / 1e6);
}

// The scanner car's 1081-beam scan against the design robot's four lidars, each along its own
// driven line on the shipped circuit, in blocks that take turns (500 of each): the scan's cost
// over the four lidars'.
void BM_scan_over_lidars(benchmark::State& state)
{
    Run lidars, scanning(ZURIDO_SOURCE "/robots/scanner.robot");
    if (!lidars.ok || !scanning.ok || scanning.app->robot.scanners.empty()) {
        state.SkipWithError("start-up failed");
        return;
    }
    const std::vector<Pose> poses = driven_poses(lidars), scan_poses = driven_poses(scanning);
    Capp& car = *scanning.app;
    scene::ISceneNode* const node = car.robot.scanner_nodes[0];
    Cscan_animator* const scan = car.robot.scanners[0];
    size_t at = 0, scan_at = 0;
    const auto [scan_ns, lidar_ns] = take_turns(
        state, 500,
        [&] {
            place(car, scan_poses, scan_at);
            node->updateAbsolutePosition();
            scan->animateNode(node, 0);
            benchmark::DoNotOptimize(scan->distances[540]);
        },
        500, [&] { benchmark::DoNotOptimize(four_lidars_at_next(*lidars.app, poses, at)); });
    state.counters["scan_us"] = scan_ns / 1000;
    state.counters["four_lidars_us"] = lidar_ns / 1000;
    state.counters["x_four_lidars"] = scan_ns / lidar_ns;
    state.counters["triangles"] = car.border_node->getTriangleSelector()->getTriangleCount();
}

// A race of `robots` built-in robots on the same archive, stepped as the runner steps it. Every
// 30 simulated seconds each robot goes back to its place on the grid, so that a long benchmark
// keeps measuring a race on the track (robots that left it would cost less).
struct Race_run {
    Run run;
    Crace race;
    bool ok = false;
    explicit Race_run(int robots)
    {
        std::string error;
        ok = run.ok && build_race(race, *run.app, robots, error);
        if (ok)
            race.engage_all(0);
    }
    void step()
    {
        run.now += 10;
        run.app->device->getTimer()->setTime(run.now);
        race.step(run.now);
        if (run.now % 30000 == 0)
            for (int i = 0; i < race.size(); ++i) {
                race.robot(i).reset_to_start(run.now);
                race.robot(i).engage_autopilot(run.now);
            }
    }
};

// 8 robots against a lone robot, both stepped as the runner steps a race, in blocks that take
// turns (100 race steps, 800 lone steps): the cost of a robot-step in the race over a lone
// robot's step, and the race's real-time factor.
void BM_race_of_8(benchmark::State& state)
{
    Race_run eight(8), lone(1);
    if (!eight.ok || !lone.ok) {
        state.SkipWithError("start-up failed");
        return;
    }
    const auto [race_step, lone_step] = take_turns(state, 100, [&] { eight.step(); }, 800, [&] { lone.step(); });
    state.counters["race_step_us"] = race_step / 1000;
    state.counters["lone_step_us"] = lone_step / 1000;
    state.counters["x_lone_per_robot_step"] = race_step / 8 / lone_step;
    state.counters["race_x_real_time"] = 10.0 / (race_step / 1e6);
    state.counters["lone_x_real_time"] = 10.0 / (lone_step / 1e6);
}

// The design's robot as it is, and the same robot on the sliding model with the 1:10 car's
// values: whole steps of 10 ms, both going back to the start every 2 simulated seconds so that
// both measure the same stretch of the circuit (the start straight and the first bend), in
// blocks of 500 that take turns.
void BM_sliding_over_design(benchmark::State& state)
{
    const std::string file = "/tmp/zurido-bench-sliding.robot";
    {
        std::ifstream design(ZURIDO_SOURCE "/robots/design.robot"), tenth(ZURIDO_SOURCE "/robots/tenth.robot");
        std::ofstream out(file);
        std::string line;
        static const char* const design_motion[] = {"drive", "rolling", "drag", "cubic_drag", "turn_radius",
                                                    "turn_growth", "steering"};
        while (std::getline(design, line)) {
            bool motion_word = false;
            for (const char* w : design_motion)
                motion_word = motion_word || line.rfind(std::string(w) + " ", 0) == 0;
            if (!motion_word)
                out << line << "\n";
        }
        bool sliding = false;
        while (std::getline(tenth, line)) {
            sliding = sliding || line.rfind("motion ", 0) == 0;
            if (sliding && line.rfind("scanner", 0) != 0 && line.rfind("lidar", 0) != 0)
                out << line << "\n";
        }
    }
    Run design, sliding(file);
    std::remove(file.c_str());
    if (!design.ok || !sliding.ok || !sliding.app->robot.robot_animator->kind) {
        state.SkipWithError("start-up failed");
        return;
    }
    auto step = [](Run& run) {
        benchmark::DoNotOptimize(run.step(10));
        if (run.now % 2000 == 0) {
            run.app->robot.reset_to_start(run.now);
            run.app->robot.engage_autopilot(run.now);
        }
    };
    const auto [sliding_ns, design_ns] =
        take_turns(state, 500, [&] { step(sliding); }, 500, [&] { step(design); });
    state.counters["sliding_us"] = sliding_ns / 1000;
    state.counters["design_us"] = design_ns / 1000;
    state.counters["x_design"] = sliding_ns / design_ns;
}

// The motion models alone: one step of 10 ms of each on its own pose, the commands changing
// from step to step, in blocks that take turns.
void BM_motion_models(benchmark::State& state)
{
    Srobot_description tenth;
    std::string error;
    if (!load_robot_description(ZURIDO_SOURCE "/robots/tenth.robot", tenth, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    Crobot_animator design, sliding;
    sliding.kind = motion_kind("single_track");
    sliding.robot = &tenth;
    core::vector3df pose[2][2];
    design.hold_pose(&pose[0][0], &pose[0][1]);
    sliding.hold_pose(&pose[1][0], &pose[1][1]);
    u32 t[2] = {0, 0};
    auto drive = [&](Crobot_animator& a, u32& now) {
        now += 10;
        a.throttle = (now / 1000) % 2 ? 1.0f : -0.3f;
        a.steering = static_cast<f32>(std::sin(now * 0.001));
        a.animateNode(nullptr, now);
        benchmark::DoNotOptimize(a.speed);
    };
    const auto [sliding_ns, design_ns] =
        take_turns(state, 1000, [&] { drive(sliding, t[1]); }, 1000, [&] { drive(design, t[0]); });
    state.counters["sliding_ns"] = sliding_ns;
    state.counters["design_ns"] = design_ns;
}

BENCHMARK(BM_four_lidars)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_wall_contact)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_run_step)->Arg(1)->Arg(10)->Arg(33)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_step_over_lidars)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_scan_over_lidars)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_sliding_over_design)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_motion_models)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_race_of_8)->Unit(benchmark::kMillisecond)->MinTime(3.0);

} // namespace

BENCHMARK_MAIN();
