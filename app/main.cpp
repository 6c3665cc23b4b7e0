// Entry point: start the simulator, run it until the window closes, shut down.
#include "app/app.h"
#include "app/race.h"
#include "app/replay.h"
#include "app/video.h"
#include "app/runner.h"
#include "app/trace.h"
#include "sim/autopilot.h"
#include "link/switching_autopilot.h"
#include "base/console_text.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

void on_stop_signal(int) { request_stop(); }

} // namespace

int main(int argc, char** argv)
{
    Swindow_options options;
    std::string error;
    if (!parse_window_options(argc, argv, options, error)) {
        console_error("zurido: " + error);
        return 2;
    }
    if (options.help) {
        console_write(window_usage());
        return 0;
    }
    if (options.version) {
        console_printf("zurido %s\n", zurido_version());
        return 0;
    }
    const long port = options.autopilot_port;
    // Runs to play again are read before the window opens: a bad one stops here.
    Creplay replay;
    if (!options.replay.empty()) {
        std::string error;
        if (!replay.load(options.replay, error)) {
            console_error("zurido: " + console_text(error, 400));
            return 1;
        }
    }

    // Everything that can refuse the video does so before anything opens; it keeps a name of
    // its own until it is whole.
    Cvideo_writer video_file;
    if (!options.video.path.empty()) {
        std::string why;
        if (!video_file.open(options.video.path, static_cast<int>(options.video.width),
                             static_cast<int>(options.video.height), Creplay::video_fps, why)) {
            console_error("zurido: --video " + options.video.path + ": " + why);
            return 2;
        }
    }

    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    // The autopilot outlives the application object.
    static std::unique_ptr<Cbasic_autopilot> pilot(new Cbasic_autopilot());
    int code = 0;
    {
        Capp app;
        app.frame_step_ms = options.frame_step_ms;
        app.archive_path = options.archive;
        app.telemetry_path = options.telemetry;
        app.robot_path = options.robot;
        if (!options.replay.empty())
            app.telemetry_path.clear(); // a replay records nothing
        // The trace of a session driven by hand or by an autopilot, as the runner writes it.
        Ctrace_writer trace;
        std::unique_ptr<Cwall_contact> walls;
        if (!options.trace.empty()) {
            std::string error;
            // A race's trace holds every robot, as the runner's does.
            if (!trace.open(options.trace, error, options.robots > 1)) {
                console_error("zurido: cannot create the trace file " + options.trace + " (" + error + ")");
                return 1;
            }
        }
        Crace race;
        // A replay's video is drawn in memory: no window opens.
        const bool video = !options.video.path.empty();
        if (video)
            app.offscreen_size = irr::core::dimension2du(options.video.width, options.video.height);
        if (app.init(video ? irr::video::EDT_BURNINGSVIDEO : irr::video::EDT_OPENGL)) {
            if (options.robots > 1) {
                std::string refusal;
                if (!race.build(app, static_cast<int>(options.robots), refusal)) {
                    console_error("zurido: --robots " + std::to_string(options.robots) + ": " + refusal);
                    return refusal.compare(0, 6, "cannot") == 0 ? 1 : 2;
                }
                race.seed_lidars(0);
                app.race = &race;
            }
            if (trace.is_open() && app.race) {
                trace.describe_robot(app.description());
                // The race measured every robot's contacts at the end of the frame.
                app.frame_observer = [&](irr::u32 now, const Sframe_commands& c) {
                    for (int i = 0; i < race.size(); ++i) {
                        const Crace::Sentry& e = race.entry(i);
                        trace.write(i, *e.robot, now, i == 0 ? c : e.commands, e.wall, e.robot_reading);
                    }
                };
            } else if (trace.is_open()) {
                trace.describe_robot(app.description());
                walls.reset(new Cwall_contact(robot_wall_contact(app)));
                app.frame_observer = [&](irr::u32 now, const Sframe_commands& c) {
                    trace.write(app, now, c, walls->measure());
                };
            }
            if (video) {
                std::string warnings, error;
                replay.attach(app, warnings);
                console_write(warnings.c_str());
                if (static_cast<int>(options.video.robot) >= replay.size()) {
                    std::fprintf(stderr, "zurido: --video-robot must be one of the replay's robots, from 0 to %d, not '%u'\n",
                                 replay.size() - 1, options.video.robot);
                    return 2;
                }
                if (!replay.film(app, options.video, video_file, error)) {
                    console_error("zurido: --video " + options.video.path + ": " + error);
                    return 1;
                }
            } else if (!options.replay.empty()) {
                std::string warnings;
                replay.attach(app, warnings);
                console_write(warnings.c_str());
                app.replay = &replay;
                app.run();
                app.replay = nullptr;
            } else if (port < 0) {
                app.set_autopilot(pilot.get());
                app.run();
            } else {
                // An autopilot in another process may drive: F3 hands it the wheel.
                Cpilot_server server;
                std::string error;
                if (!server.listen("127.0.0.1", static_cast<unsigned>(port), error)) {
                    console_printf("Autopilot link: %s.\n", error.c_str());
                    return 1;
                }
                console_printf("Autopilot link: listening on 127.0.0.1:%ld; F3 engages a connected autopilot.\n", port);
                app.autopilot_linked = true;
                // On a fixed frame step the run does not keep up with the clock anyway: wait for
                // the answer as long as a second, so that a slow machine drives the same run.
                const int wait = options.frame_step_ms ? 1000 : Cswitching_autopilot::answer_wait_ms;
                const int robots = app.race ? race.size() : 1;
                // In a race every robot may have a client: F3 gives the waiting ones their robots,
                // in the order they connected.
                std::vector<std::unique_ptr<Cswitching_autopilot>> switching;
                for (int i = 0; i < robots; ++i) {
                    Crobot& robot = i == 0 ? static_cast<Crobot&>(app) : race.robot(i);
                    switching.emplace_back(
                        new Cswitching_autopilot(server, robot, options.frame_step_ms, *pilot, wait, i, robots));
                    robot.autopilot = switching.back().get();
                }
                app.run();
                for (int i = 0; i < robots; ++i) {
                    Crobot& robot = i == 0 ? static_cast<Crobot&>(app) : race.robot(i);
                    robot.autopilot = pilot.get();
                    if (robots > 1 && switching[i]->remote.steps == 0)
                        continue; // a robot no client drove says nothing
                    if (robots > 1)
                        console_printf("Robot %d: ", i);
                    console_write(switching[i]->closing_line().c_str());
                }
            }
        } else {
            console_write("Init failed!\n");
            console_write("\n");
            code = 1;
        }
    }
    return code;
}
