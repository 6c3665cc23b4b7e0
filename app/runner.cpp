#include "app/run.h"

#include "base/console_text.h"
#include "sim/camera.h"
#include "sim/lidar_animator.h"
#include "sim/robot_animator.h"
#include "sim/wall_contact.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

using namespace irr;

bool open_output(const std::string& path, const char* what, File& file)
{
    if (path.empty())
        return true;
    file.reset(std::fopen(path.c_str(), "wb"));
    if (!file) {
        console_printf("Cannot create the %s file %s (%s).\n", what, console_text(path).c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

int Crun::run()
{
    if (!open_output(o.summary, "summary", summary))
        return RUN_START_FAILED;
    int code = start();
    if (code == go_on)
        code = connect_pilots();
    if (code == go_on)
        code = loop();
    return code;
}

// Every way out writes the summary, complete, with the reason that fits.
int Crun::finish(const char* reason, int code)
{
    record.reason = reason;
    record.code = code;
    for (Link& l : links)
        if (l.connection && l.connection->connected()) {
            l.connection->send(pilot_end_line(reason));
            l.connection->disconnect();
        }
    Capp* app = app_owner.get();
    Crace* race = started_run ? race_owner.get() : nullptr;
    if (race) {
        const Crace::Sentry& zero = race->entry(0);
        const unsigned laps = race->counted_laps(0);
        char best[32] = "-";
        if (laps)
            std::snprintf(best, sizeof best, "%.3f s", static_cast<double>(race->counted_best(0)));
        char contact_text[96] = "no wall contact";
        if (zero.wall_steps)
            std::snprintf(contact_text, sizeof contact_text, "wall contact in %llu steps from %.3f s",
                          static_cast<unsigned long long>(zero.wall_steps), zero.first_wall_ms / 1000.0);
        const double factor = record.wall_s > 0 ? record.simulated_s / record.wall_s : 0;
        console_printf("Run: %u laps, best %s, simulated %.3f s in %.3f s wall clock (%.0fx real time), %s\n",
                    laps, best, record.simulated_s, record.wall_s, factor, contact_text);
        if (racing)
            print_standings(*race);
    }
    // What could not be written is told and makes the run fail, in the summary too.
    std::vector<std::string> failures;
    std::string why;
    if (trace.is_open() && !trace.close(why))
        failures.push_back("the trace file " + console_text(o.trace) + " completely (" + why + ")");
    if (mcap.is_open() && !mcap.close(why))
        failures.push_back("the MCAP file " + console_text(o.mcap) + " completely (" + why + ")");
    for (const auto& side : {std::make_pair(&episodes_file, &episodes_path), std::make_pair(&opponents_file, &opponents_path)}) {
        File& f = *side.first;
        if (!f)
            continue;
        errno = 0;
        const bool whole = std::fflush(f.get()) == 0 && !std::ferror(f.get());
        const int error = errno;
        if (std::fclose(f.release()) != 0 || !whole)
            failures.push_back("the file " + console_text(*side.second) + " completely (" +
                               std::strerror(error ? error : errno ? errno : EIO) + ")");
    }
    if (video && !video_kept)
        video->abandon();
    else if (video) {
        why.clear();
        const bool flushed = frames->flush();
        frames.reset();
        if (!video->finish(why) || !flushed)
            failures.push_back("the video " + console_text(o.video.path) + " completely (" +
                               console_text(why.empty() ? "a frame could not be encoded" : why) + ")");
    }
    video.reset();
    if (!failures.empty())
        record.code = code = RUN_START_FAILED;
    // The telemetry files are closed before they are read back for their hashes.
    std::vector<std::string> telemetry_hashes;
    if (race_owner || app) {
        const int robots = race_owner ? race_owner->size() : 1;
        for (int i = 0; i < robots; ++i) {
            Crobot* r = race_owner ? &race_owner->robot(i) : &app->robot;
            std::string hash;
            if (r && r->telemetry_file) {
                r->telemetry_file->drop();
                r->telemetry_file = nullptr;
                bool ok = true;
                const std::string path = Crace::telemetry_path(o.telemetry, i);
                const std::uint64_t h = fnv1a64_file(path, ok);
                if (ok)
                    hash = hex64(h);
            }
            telemetry_hashes.push_back(hash);
        }
    }
    if (summary) {
        std::string trace_hash;
        if (trace_opened) {
            bool ok = true;
            const std::uint64_t h = fnv1a64_file(o.trace, ok);
            if (ok)
                trace_hash = hex64(h);
        }
        const std::string text = summary_text(o, record, race, links, telemetry_hashes, trace_hash);
        errno = 0;
        const bool whole = std::fwrite(text.data(), 1, text.size(), summary.get()) == text.size() &&
                           std::fflush(summary.get()) == 0;
        const int error = errno;
        if (std::fclose(summary.release()) != 0 || !whole)
            failures.push_back("the summary file " + console_text(o.summary) + " completely (" +
                               std::strerror(error ? error : errno ? errno : EIO) + ")");
    }
    for (const std::string& f : failures)
        console_printf("Could not write %s.\n", f.c_str());
    if (!failures.empty())
        return static_cast<int>(RUN_START_FAILED);
    return code;
}

// The world, drawn in memory by the software driver when something takes pictures. Whether
// the robot has cameras is known once the archive is open: a robot with cameras starts the
// world again, and only the second start's lines are said.
bool Crun::init_world()
{
    // What the first start says, console and engine log in their order, said once it is kept.
    std::vector<std::pair<bool, std::string>> held; // (engine log, text)
    auto make = [&](bool offscreen, bool hold) {
        const core::dimension2du screen = offscreen_screen();
        app_owner.reset(new Capp());
        Capp& app = *app_owner;
        app.archive_path = o.archive;
        app.telemetry_path = o.telemetry;
        app.robot_path = o.robot;
        app.obstacles = obstacles;
        // Output files are made only once the start cannot be refused any more: a refused start
        // leaves a user's files as they were.
        app.defer_telemetry = true;
        app.offscreen_size = screen;
        if (hold)
            app.engine_log = [&held](const std::string& text) { held.emplace_back(true, text); };
        const bool made = app.init(offscreen ? video::EDT_BURNINGSVIDEO : video::EDT_NULL);
        app.engine_log = nullptr;
        return made;
    };
    // An obstacle off the circuit or on the start refuses the start: its line alone is said.
    auto placed = [&](bool made) {
        obstacles_refused = made && (!app_owner->obstacles_placed(o.obstacles, "zurido-run") || !prepare_randomisation());
        return made;
    };
    if (!o.video.path.empty())
        return placed(make(true, false));
    const Console_sink previous = set_console_sink([&held](const std::string& text) { held.emplace_back(false, text); });
    const bool made = make(false, true);
    set_console_sink(previous);
    if (made && !app_owner->robot.description().cameras.empty())
        return placed(make(true, false));
    if (placed(made) && obstacles_refused)
        return true;
    for (const auto& said : held)
        if (said.first)
            std::fputs(said.second.c_str(), stderr);
        else
            console_write(said.second);
    return made;
}

// The software screen holds the largest picture and the video's frames.
core::dimension2du Crun::offscreen_screen() const
{
    core::dimension2du size(16, 16);
    if (!o.video.path.empty()) {
        size.Width = std::max(size.Width, o.video.width);
        size.Height = std::max(size.Height, o.video.height);
    }
    if (app_owner && app_owner->device)
        for (const Scamera_description& c : app_owner->robot.description().cameras) {
            size.Width = std::max(size.Width, static_cast<u32>(c.width));
            size.Height = std::max(size.Height, static_cast<u32>(c.height));
        }
    return size;
}

// The world, the robots and the output files; a refused start writes only the summary.
int Crun::start()
{
    auto init_failed = [&] {
        console_write("Init failed!\n\n");
        return finish("start failed", RUN_START_FAILED);
    };
    // A video that cannot be written is a bad argument: everything that can refuse it does so
    // here, before any output file is opened. Until the start is through, it has a name of its
    // own, removed if the start is refused.
    if (!o.video.path.empty()) {
        video.reset(new Cvideo_writer());
        std::string why;
        if (!video->open(o.video.path, static_cast<int>(o.video.width), static_cast<int>(o.video.height), video_fps, why)) {
            console_error("zurido-run: --video " + o.video.path + ": " + why);
            video.reset();
            return finish("start failed", RUN_BAD_ARGUMENTS);
        }
    }

    // An MCAP file that cannot be made fails the start before any other file is touched.
    if (!o.mcap.empty()) {
        std::error_code ec;
        const bool existed = std::filesystem::exists(o.mcap, ec);
        File probe(std::fopen(o.mcap.c_str(), "ab")); // made if need be, never emptied here
        if (!probe) {
            console_printf("Cannot create the MCAP file %s (%s).\n", console_text(o.mcap).c_str(), std::strerror(errno));
            return finish("start failed", RUN_START_FAILED);
        }
        probe.reset();
        if (!existed)
            std::filesystem::remove(o.mcap, ec);
    }
    if (!o.obstacles.empty() && !read_obstacles_file(o.obstacles, "zurido-run", obstacles, &opponents))
        return finish("start failed", RUN_BAD_ARGUMENTS);
    if (!o.randomise.empty()) {
        if (o.robots > 1 && !o.apart) {
            console_error("zurido-run: --randomise: episodes are drawn for a robot alone or a batch (--apart), not "
                          "for a race");
            return finish("start failed", RUN_BAD_ARGUMENTS);
        }
        if (!read_randomisation_file(o.randomise, "zurido-run", randomisation))
            return finish("start failed", RUN_BAD_ARGUMENTS);
    }
    if (!init_world())
        return init_failed();
    Capp& app = *app_owner;
    if (obstacles_refused)
        return finish("start failed", RUN_BAD_ARGUMENTS);
    app.set_autopilot(&pilot);
    // Robots left to the built-in autopilot need what it reads.
    const bool builtin_drives = !o.pilot || (o.pilots && o.pilots < o.robots);
    if (builtin_drives && !app.robot.description().drivable_by_builtin()) {
        std::fprintf(stderr,
                     "zurido-run: the robot '%s' has neither beams named left and right nor a scanner: the built-in "
                     "autopilot cannot drive it (give it --pilot)\n",
                     console_text(app.robot.description().name).c_str());
        std::fflush(stderr);
        return finish("start failed", RUN_BAD_ARGUMENTS);
    }

    if (o.seeded)
        app.robot.seed_noise(o.seed);

    race_owner.reset(new Crace());
    Crace& race = *race_owner;
    {
        std::string error;
        const bool built = o.apart ? build_batch(race, app, static_cast<int>(o.robots), error, false)
                                   : build_race(race, app, static_cast<int>(o.robots), error, false);
        if (!built) {
            // The grid is part of the command line: refused like a bad argument.
            console_error("zurido-run: --robots " + std::to_string(o.robots) + ": " + error);
            return finish("start failed", error.compare(0, 6, "cannot") == 0 ? RUN_START_FAILED : RUN_BAD_ARGUMENTS);
        }
        race.seed_lidars(o.seeded ? o.seed : 0);
        race.set_contact(contact_mode(o.contact));
        if (o.apart && o.robots > 1)
            race.set_threads(static_cast<int>(o.threads ? o.threads : usable_cores()));
        load_centre_line();
        if (!add_opponents())
            return finish("start failed", RUN_BAD_ARGUMENTS);
        randomise();
        // A run that cannot keep its telemetry is not worth running.
        if (!o.telemetry.empty() && !open_telemetry_files(race, app, error)) {
            if (error.empty())
                return init_failed();
            console_error("zurido-run: --robots " + std::to_string(o.robots) + ": " + error);
            return finish("start failed", RUN_START_FAILED);
        }
    }
    std::string trace_error;
    if (!o.trace.empty() && !trace.open(o.trace, trace_error, racing, &app.robot.description(), has_obstacles())) {
        console_printf("Cannot create the trace file %s (%s).\n", console_text(o.trace).c_str(), trace_error.c_str());
        return finish("start failed", RUN_START_FAILED);
    }
    trace_opened = !o.trace.empty();
    if (!open_side_files())
        return finish("start failed", RUN_START_FAILED);
    if (!o.mcap.empty()) {
        std::string why;
        if (!mcap.open(o.mcap, race, why)) {
            console_printf("Cannot create the MCAP file %s (%s).\n", console_text(o.mcap).c_str(), why.c_str());
            return finish("start failed", RUN_START_FAILED);
        }
    }
    for (int i = 0; race.randomisation() && i < race.size(); ++i)
        write_episode(i);
    video_kept = true;
    if (video) {
        frames.reset(new Cvideo_frames(*app.pictures, *video, static_cast<int>(o.video.width),
                                       static_cast<int>(o.video.height),
                                       app.twin_device(core::dimension2du(o.video.width, o.video.height))));
        film(); // the start
    }
    return go_on;
}

void Crun::film()
{
    if (!video)
        return;
    Capp& app = *app_owner;
    const int w = static_cast<int>(o.video.width), h = static_cast<int>(o.video.height);
    // Frame k shows the run at k/30 s: the last step at or before then.
    while (frames->taken() * 1000 <= static_cast<std::uint64_t>(now) * video_fps) {
        const Sview view = app.video_view(race_owner->robot(static_cast<int>(o.video.robot)), o.video.view, w, h);
        std::vector<const scene::ISceneNode*> hidden;
        if (race_owner->apart())
            for (int i = 0; i < race_owner->size(); ++i)
                if (i != static_cast<int>(o.video.robot))
                    hidden.push_back(race_owner->robot(i).robot_node);
        race_owner->show_drawn(static_cast<int>(o.video.robot));
        const bool added = frames->add(view, hidden);
        race_owner->show_drawn(-1);
        if (!added)
            break;
    }
}

bool Crun::has_obstacles() const
{
    return race_owner && race_owner->has_obstacles();
}

// The episodes' drawer, once the world is built; false, with its line, when it is refused.
bool Crun::prepare_randomisation()
{
    if (randomisation.empty())
        return true;
    load_centre_line();
    std::string error;
    drawer = make_episode_drawer(*app_owner, randomisation, o.randomise, centre_line, o.seeded ? o.seed : 0, error);
    if (drawer)
        return true;
    console_error("zurido-run: " + console_text(error, 300));
    return false;
}

void Crun::randomise()
{
    if (!drawer)
        return;
    // Robot i's seed as its noise's: a batch's robot i that of a run alone with seed S + i.
    std::vector<std::uint64_t> seeds;
    for (unsigned i = 0; i < o.robots; ++i)
        seeds.push_back(o.apart ? (o.seeded ? o.seed : 0) + i : o.seeded ? o.seed : 0);
    randomise_race(*race_owner, *app_owner, drawer, seeds);
}

bool Crun::open_side_files()
{
    struct stat st;
    if (o.trace.empty() || ::stat(o.trace.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return true;
    // Beside the trace, named after it: run.csv, run.episodes.jsonl, run.opponents.csv.
    const size_t slash = o.trace.find_last_of('/'), dot = o.trace.find_last_of('.');
    const std::string stem =
        dot != std::string::npos && (slash == std::string::npos || dot > slash + 1) ? o.trace.substr(0, dot) : o.trace;
    if (race_owner->randomisation()) {
        episodes_path = stem + ".episodes.jsonl";
        if (!open_output(episodes_path, "episodes", episodes_file))
            return false;
    }
    if (race_owner->opponents() > 0) {
        opponents_path = stem + ".opponents.csv";
        if (!open_output(opponents_path, "opponents", opponents_file))
            return false;
        std::fputs("time_ms,opponent,x_mm,z_mm,heading_deg\n", opponents_file.get());
    }
    return true;
}

void Crun::write_episode(int i)
{
    if (!episodes_file)
        return;
    const Crace::Sentry& e = race_owner->entry(i);
    // The episode's own object, the robot and the time first.
    std::string line = "{\"robot\":" + std::to_string(i) + ",\"time_ms\":" + std::to_string(now) + "," +
                       episode_json(drawer->randomisation(), e.episode).substr(1) + "\n";
    std::fwrite(line.data(), 1, line.size(), episodes_file.get());
}

void Crun::load_centre_line()
{
    if (lines_loaded)
        return;
    lines_loaded = true;
    centre_line = load_archive_line(*app_owner, archive_entry::centre_line, false, "centre line", "no progress is measured.");
    race_line = load_archive_line(*app_owner, archive_entry::race_line, true, "race line", "nothing is measured along it.");
}

// This run's opponents on the track, each from its distance ahead of robot 0's start along the
// centre line; false with the line of the first that cannot drive.
bool Crun::add_opponents()
{
    std::string error;
    if (o.apart && !opponents.empty())
        error = "an opponent drives among the robots of a race, not in a batch (--apart)";
    if (error.empty() && ::add_opponents(*race_owner, *app_owner, opponents, centre_line, error))
        return true;
    console_error("zurido-run: " + console_text(o.obstacles, 200) + ", line " + std::to_string(opponents[0].line) + ": " +
                  error);
    return false;
}

// Step by step until the race, the time, a contact, the autopilots or a stop request ends it.
int Crun::loop()
{
    Capp& app = *app_owner;
    Crace& race = *race_owner;
    // A race's observations carry its fields from the start one on: nothing measured yet, the
    // positions those of the grid.
    if (racing) {
        const std::vector<int> order = race.standings();
        for (Link& l : links) {
            if (l.batch)
                continue;
            Spilot_extra& x = l.remote->extra;
            x.race = true;
            x.position = static_cast<int>(std::find(order.begin(), order.end(), l.robot) - order.begin()) + 1;
        }
    }

    // The engine's clock stands still and moves only by whole steps.
    ITimer* timer = app.device->getTimer();
    timer->stop();
    timer->setTime(now);
    started_run = true;
    // A run's only client may save and restore it: one robot's, or a batch's.
    if (links.size() == 1 && (!racing || links[0].batch))
        links[0].remote->keeper = this;
    // Progress is for the autopilots: measured only when some are linked.
    if (!links.empty())
        race.measure_progress(centre_line, race_line);

    const std::uint64_t limit_ms = static_cast<std::uint64_t>(std::ceil(o.time_s * 1000.0));
    // Every batch robot's first observation is a start one.
    batch_start.assign(batch_pilots.size(), true);
    batch_rest.assign(batch_pilots.size(), false);
    batch_seeded.assign(batch_pilots.size(), false);
    batch_seeds.assign(batch_pilots.size(), 0);
    batch_unmeasured.assign(batch_pilots.size(), false);
    engage_all = true;
    const auto started = std::chrono::steady_clock::now();
    // Writing a video or an MCAP file takes a while: its progress on a terminal.
    std::unique_ptr<Cprogress> progress;
    if (video || mcap.is_open())
        progress.reset(new Cprogress(std::string("zurido-run: ") + (video ? "video" : "MCAP"), o.time_s, "s simulated"));
    for (;;) {
        if (progress)
            progress->show(now / 1000.0);
        if (engage_all || !to_engage.empty()) {
            engage_waiting();
            if (take_restore())
                continue;
        }
        if (stop_requested()) {
            end("interrupted", RUN_INTERRUPTED);
            break;
        }
        if (!links.empty() && pilot_ends())
            break;
        if (!batch_pilots.empty() && !links[0].done) {
            const Eflow flow = exchange_batch();
            if (flow == STOP)
                break;
            if (flow == SKIP)
                continue; // the batch retired; the built-in robots race on
        }
        now += o.step_ms;
        timer->setTime(now);
        race.step(now);
        // Held before anything moved: only the lap gate ran, and runs again the same.
        if (take_restore())
            continue;
        ++record.steps;
        after_step();
        tell_pilots();
        if (write_step())
            break;
        if (race.update(o.laps)) {
            end("laps", RUN_DONE);
            break;
        }
        if (now >= limit_ms)
            break;
        for (Link& l : links) {
            Cremote_autopilot& remote = *l.remote;
            if (!l.batch && !l.done && !remote.lost && remote.reset_requested) {
                // The client's reset put the robot back at the start during the step; now at rest
                // again, nothing of that step left, it starts as a new run: engaged, its next two
                // observations measuring nothing yet.
                remote.reset_requested = false;
                Crobot& r = race.robot(l.robot);
                race.put_back(l.robot, now);
                if (remote.reset_seeded)
                    r.seed_noise(remote.reset_seed);
                race.new_episode(l.robot, remote.reset_seeded ? &remote.reset_seed : nullptr);
                if (race.randomisation())
                    write_episode(l.robot);
                Spilot_extra& x = remote.extra;
                x.contact = x.robot_contact = x.nearest_robot = -1;
                x.clearance = x.robot_clearance = -1;
                x.progress = x.race_distance = -1;
                tell_obstacles(race.entry(l.robot), false, x);
                to_engage.push_back(l.robot);
            }
        }
    }
    record.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    timer->start();
    record.simulated_s = now / 1000.0;
    return finish(reason, code);
}

// What is drawn of the step that just ended: the cameras' pictures, the video's frame.
void Crun::after_step()
{
    Capp& app = *app_owner;
    if (app.offscreen())
        race_owner->take_pictures(*app.pictures);
    film();
}

// The step's trace lines; true when a contact ends the run (--stop-on-contact).
bool Crun::write_step()
{
    Crace& race = *race_owner;
    bool contact = false;
    const char* contact_reason = "wall contact";
    if (mcap.is_open())
        mcap.step(race, now);
    if (opponents_file)
        for (int k = 0; k < race.opponents(); ++k) {
            const scene::ISceneNode* body = race.opponent_node(k);
            const core::vector3df p = body->getPosition();
            std::fprintf(opponents_file.get(), "%u,%d,%.1f,%.1f,%.3f\n", now, k, static_cast<double>(p.X),
                         static_cast<double>(p.Z), static_cast<double>(body->getRotation().Y));
        }
    for (int i = 0; i < race.size(); ++i) {
        const Crace::Sentry& e = race.entry(i);
        if (racing)
            trace.write(i, *e.robot, now, e.commands, e.wall, e.robot_reading, e.obstacle);
        else
            trace.write(*e.robot, now, e.commands, e.wall, e.obstacle);
        if (!contact && (e.wall.contact || e.robot_reading.contact)) {
            contact = true;
            contact_reason = e.wall.contact ? "wall contact" : "robot contact";
        }
    }
    if (!contact || !o.stop_on_contact)
        return false;
    end(contact_reason, RUN_WALL_CONTACT);
    return true;
}

int run_headless(const Srun_options& o)
{
    Crun run(o);
    return run.run();
}
