#include "app/window_run.h"

#include "app/app.h"
#include "app/race.h"
#include "app/replay.h"
#include "app/trace.h"
#include "app/video.h"
#include "base/console_text.h"
#include "link/switching_autopilot.h"
#include "sim/autopilot.h"
#include "sim/wall_contact.h"

#include <memory>
#include <string>
#include <vector>

namespace {

// What a session holds beside the application object: the runs to play and the video
// outlive it; the trace, the wall contact and the race, which hold its nodes, go before it.
struct Session {
    const Swindow_options& o;
    Creplay replay;
    Cvideo_writer video;
    std::vector<Sopponent> opponents; ///< from the --obstacles file
    struct Parts {
        Ctrace_writer trace;
        std::unique_ptr<Cwall_contact> walls;
        Crace race;
    };
    Parts* parts = nullptr;
    Ctrace_writer& trace() { return parts->trace; }
    Crace& race() { return parts->race; }
};

// Runs to play again are read before the window opens: a bad one stops here. Everything that
// can refuse the video does so too; it keeps a name of its own until it is whole.
int check_inputs(Session& s)
{
    if (!s.o.replay.empty()) {
        std::string error;
        if (!s.replay.load(s.o.replay, error)) {
            console_error("zurido: " + console_text(error, 400));
            return 1;
        }
    }
    if (!s.o.video.path.empty()) {
        std::string why;
        if (!s.video.open(s.o.video.path, static_cast<int>(s.o.video.width), static_cast<int>(s.o.video.height),
                          Creplay::video_fps, why)) {
            console_error("zurido: --video " + s.o.video.path + ": " + why);
            return 2;
        }
    }
    return 0;
}

// The trace of a session driven by hand or by an autopilot, as the runner writes it; a race's
// holds every robot.
int open_trace(Session& s)
{
    std::string error;
    if (!s.o.trace.empty() && !s.trace().open(s.o.trace, error, s.o.robots > 1)) {
        console_error("zurido: cannot create the trace file " + s.o.trace + " (" + error + ")");
        return 1;
    }
    return 0;
}

int build_race(Session& s, Capp& app)
{
    // Opponents drive in a race, a lone robot's too; a race measures which obstacle is near.
    if (s.o.robots <= 1 && s.opponents.empty() && app.placed_obstacles.empty())
        return 0;
    std::string refusal;
    if (!build_race(s.race(), app, static_cast<int>(s.o.robots), refusal)) {
        console_error("zurido: --robots " + std::to_string(s.o.robots) + ": " + refusal);
        return refusal.compare(0, 6, "cannot") == 0 ? 1 : 2;
    }
    s.race().seed_lidars(0);
    const auto line = load_archive_line(app, archive_entry::centre_line, false, "centre line", "no opponent drives.");
    if (!add_opponents(s.race(), app, s.opponents, line, refusal)) {
        console_error("zurido: " + console_text(s.o.obstacles, 200) + ", line " + std::to_string(s.opponents[0].line) +
                      ": " + refusal);
        return 2;
    }
    app.race = &s.race();
    return 0;
}

// Each frame's trace lines, after the frame measured the contacts; with --contact stop, the
// robot that touches a wall stops there (a race's robots by the race's own step).
void observe_for_trace(Session& s, Capp& app)
{
    if (app.race)
        s.race().set_contact(contact_mode(s.o.contact));
    const Econtact contact = contact_mode(s.o.contact);
    if (!s.trace().is_open() && !(contact != Econtact::pass && !app.race))
        return;
    if (!s.trace().is_open()) {
        s.parts->walls.reset(new Cwall_contact(robot_wall_contact(app)));
        app.frame_observer = [&s, &app, contact](irr::u32, const Sframe_commands&) {
            respond_to_contact(app.robot, *s.parts->walls, s.parts->walls->measure(), contact);
        };
        return;
    }
    s.trace().describe_robot(app.robot.description(), app.race && app.race->has_obstacles());
    if (app.race) {
        // A lone robot's race (opponents, obstacles) writes a lone robot's trace.
        const bool lines_of_a_race = s.o.robots > 1;
        app.frame_observer = [&s, lines_of_a_race](irr::u32 now, const Sframe_commands& c) {
            for (int i = 0; i < s.race().size(); ++i) {
                const Crace::Sentry& e = s.race().entry(i);
                if (lines_of_a_race)
                    s.trace().write(i, *e.robot, now, i == 0 ? c : e.commands, e.wall, e.robot_reading, e.obstacle);
                else
                    s.trace().write(*e.robot, now, c, e.wall, e.obstacle);
            }
        };
        return;
    }
    s.parts->walls.reset(new Cwall_contact(robot_wall_contact(app)));
    app.frame_observer = [&s, &app](irr::u32 now, const Sframe_commands& c) {
        const Swall_reading wall = s.parts->walls->measure();
        respond_to_contact(app.robot, *s.parts->walls, wall, contact_mode(s.o.contact));
        s.trace().write(app.robot, now, c, wall);
    };
}

int film_replay(Session& s, Capp& app)
{
    std::string warnings, error;
    s.replay.attach(app, warnings);
    console_write(warnings);
    if (static_cast<int>(s.o.video.robot) >= s.replay.size()) {
        console_error("zurido: --video-robot must be one of the replay's robots, from 0 to " +
                      std::to_string(s.replay.size() - 1) + ", not '" + std::to_string(s.o.video.robot) + "'");
        return 2;
    }
    if (!s.replay.film(app, s.o.video, s.video, error)) {
        console_error("zurido: --video " + s.o.video.path + ": " + error);
        return 1;
    }
    return 0;
}

void play_replay(Session& s, Capp& app)
{
    std::string warnings;
    s.replay.attach(app, warnings);
    console_write(warnings);
    app.replay = &s.replay;
    app.run();
    app.replay = nullptr;
}

// An autopilot in another process may drive: F3 hands it the wheel. In a race every robot may
// have a client: F3 gives the waiting ones their robots, in the order they connected.
int drive_linked(Session& s, Capp& app, Cbasic_autopilot& pilot)
{
    const long port = s.o.autopilot_port;
    Cpilot_server server;
    std::string error;
    if (!server.listen("127.0.0.1", static_cast<unsigned>(port), error)) {
        console_printf("Autopilot link: %s.\n", error.c_str());
        return 1;
    }
    console_printf("Autopilot link: listening on 127.0.0.1:%ld; F3 engages a connected autopilot.\n", port);
    app.autopilot_linked = true;
    // On a fixed frame step the run does not keep up with the clock anyway: wait for the answer
    // as long as a second, so that a slow machine drives the same run.
    const int wait = s.o.frame_step_ms ? 1000 : Cswitching_autopilot::answer_wait_ms;
    const int robots = app.race ? s.race().size() : 1;
    auto robot = [&](int i) -> Crobot& { return i == 0 ? app.robot : s.race().robot(i); };
    std::vector<std::unique_ptr<Cswitching_autopilot>> switching;
    for (int i = 0; i < robots; ++i) {
        switching.emplace_back(new Cswitching_autopilot(server, robot(i), s.o.frame_step_ms, pilot, wait, i, robots));
        robot(i).autopilot = switching.back().get();
    }
    app.run();
    for (int i = 0; i < robots; ++i) {
        robot(i).autopilot = &pilot;
        if (robots > 1 && switching[static_cast<size_t>(i)]->remote.steps == 0)
            continue; // a robot no client drove says nothing
        if (robots > 1)
            console_printf("Robot %d: ", i);
        console_write(switching[static_cast<size_t>(i)]->closing_line());
    }
    return 0;
}

} // namespace

int run_window(const Swindow_options& options)
{
    Session s{options, {}, {}, {}};
    if (const int refused = check_inputs(s))
        return refused;
    // The autopilot outlives the application object.
    static std::unique_ptr<Cbasic_autopilot> pilot(new Cbasic_autopilot());
    Capp app;
    Session::Parts parts;
    s.parts = &parts;
    app.frame_step_ms = options.frame_step_ms;
    app.archive_path = options.archive;
    // A replay records nothing.
    app.telemetry_path = options.replay.empty() ? options.telemetry : std::string();
    app.robot_path = options.robot;
    if (!options.obstacles.empty() && !read_obstacles_file(options.obstacles, "zurido", app.obstacles, &s.opponents))
        return 2;
    // Obstacles are checked against the circuit once it is built: the telemetry file waits, so
    // that a refusal leaves the user's file as it was.
    app.defer_telemetry = !options.obstacles.empty();
    if (const int failed = open_trace(s))
        return failed;
    // A replay's video is drawn in memory, its MCAP needs no drawing: no window opens.
    const bool video = !options.video.path.empty();
    const bool drawn = !options.mcap.empty();
    if (video)
        app.offscreen_size = irr::core::dimension2du(options.video.width, options.video.height);
    if (!app.init(video ? irr::video::EDT_BURNINGSVIDEO : drawn ? irr::video::EDT_NULL : irr::video::EDT_OPENGL)) {
        console_write("Init failed!\n");
        console_write("\n");
        return 1;
    }
    if (!app.obstacles_placed(options.obstacles, "zurido"))
        return 2;
    if (app.defer_telemetry)
        app.open_telemetry();
    if (const int refused = build_race(s, app))
        return refused;
    observe_for_trace(s, app);
    if (video)
        return film_replay(s, app);
    if (!options.mcap.empty()) {
        std::string warnings, error;
        s.replay.attach(app, warnings);
        console_write(warnings);
        if (!s.replay.write_mcap(app, options.mcap, error)) {
            console_error("zurido: --mcap " + options.mcap + ": " + error);
            return 1;
        }
        return 0;
    }
    if (!options.replay.empty()) {
        play_replay(s, app);
        return 0;
    }
    if (options.autopilot_port >= 0)
        return drive_linked(s, app, *pilot);
    app.set_autopilot(pilot.get());
    app.run();
    return 0;
}
