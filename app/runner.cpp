#include "app/runner.h"

#include "app/app.h"
#include "app/race.h"
#include "app/trace.h"
#include "app/video.h"
#include "sim/camera.h"
#include "sim/autopilot.h"
#include "sim/lidar_animator.h"
#include "link/hub.h"
#include "link/remote_autopilot.h"
#include "sim/robot_animator.h"
#include "sim/wall_contact.h"
#include "base/console_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <sys/stat.h>
#include <limits>
#include <memory>
#include <thread>

using namespace irr;


namespace {

struct File_closer {
    void operator()(std::FILE* f) const
    {
        if (f)
            std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, File_closer>;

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

// Decimal rounding that prints short: 123.4, not 123.40000000000001.
double rounded(double v, double per_unit) { return std::round(v * per_unit) / per_unit; }

} // namespace


std::uint64_t fnv1a64_file(const std::string& path, bool& ok)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    // Only a regular file holds what was written (reading a pipe back would wait forever).
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        ok = false;
        return h;
    }
    File f(std::fopen(path.c_str(), "rb"));
    ok = f != nullptr;
    if (!f)
        return h;
    unsigned char chunk[65536];
    for (;;) {
        const size_t n = std::fread(chunk, 1, sizeof chunk, f.get());
        for (size_t i = 0; i < n; ++i)
            h = (h ^ chunk[i]) * 0x100000001b3ull;
        if (n < sizeof chunk)
            break;
    }
    ok = !std::ferror(f.get());
    return h;
}

namespace {

std::string hex64(std::uint64_t v)
{
    char text[20];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

// What a run did, gathered for the closing line and the summary.
struct Run_record {
    const char* reason = "time";
    int code = RUN_DONE;
    std::uint64_t steps = 0;
    double simulated_s = 0, wall_s = 0;
    unsigned pilot_port = 0; ///< the port listened on, once known
};

// Per linked robot: its connection and the autopilot behind it.
struct Link {
    std::unique_ptr<Cpilot_server> connection;
    std::unique_ptr<Cremote_autopilot> remote;
    int robot = -1;
    bool batch = false; ///< drives every linked robot, one message a step
    bool done = false;  ///< lost or closed: its robot retired
};

// A batch robot's autopilot: the command its client gave for this step.
struct Held_pilot : Cautopilot {
    f32 held[2] = {0, 0};
    void control(const Sautopilot_input&, f32 command[2]) override
    {
        command[0] = held[0];
        command[1] = held[1];
    }
};

nlohmann::ordered_json lap_array(const Crobot& r, u32 limit = 0xFFFFFFFFu)
{
    nlohmann::ordered_json times = nlohmann::ordered_json::array();
    for (u32 i = 0; i < r.lap_times.size() && i < limit; ++i)
        times.push_back(rounded(r.lap_times[i], 1000));
    return times;
}

nlohmann::ordered_json contact_json(std::uint64_t steps, long long first_ms)
{
    using J = nlohmann::ordered_json;
    return J{{"steps", steps}, {"first_time_s", first_ms < 0 ? J() : J(first_ms / 1000.0)}};
}

nlohmann::ordered_json clearance_json(f32 clearance)
{
    using J = nlohmann::ordered_json;
    return clearance < Cwall_contact::beyond_range ? J(rounded(clearance, 10)) : J();
}

// The summary, whatever way the run ended; `race` is null when start-up failed.
std::string summary_text(const Srun_options& o, const Run_record& r, const Crace* race,
                         const std::vector<Link>& links, const std::vector<std::string>& telemetry_hashes,
                         const std::string& trace_hash)
{
    using J = nlohmann::ordered_json;
    const double factor = r.wall_s > 0 ? r.simulated_s / r.wall_s : 0;
    J j;
    j["program"] = "zurido-run";
    j["version"] = zurido_version();
    j["options"] = {
        {"step_ms", o.step_ms},
        {"laps", o.laps},
        {"time_s", o.time_s},
        {"seed", o.seeded ? J(o.seed) : J()},
        {"archive", o.archive},
        {"telemetry", o.telemetry.empty() ? J() : J(o.telemetry)},
        {"trace", o.trace.empty() ? J() : J(o.trace)},
        {"summary", o.summary},
        {"stop_on_contact", o.stop_on_contact},
        // The port really listened on, also for listen:0.
        {"pilot", o.pilot ? J(address_and_port(o.pilot_address, r.pilot_port ? r.pilot_port : o.pilot_port)) : J()},
    };
    if (!o.robot.empty())
        j["options"]["robot"] = o.robot;
    const bool racing = o.robots > 1;
    if (racing) {
        j["options"]["robots"] = o.robots;
        j["options"]["apart"] = o.apart;
        j["options"]["pilots"] = o.pilot ? J(o.pilots ? o.pilots : o.robots) : J(0);
        if (o.threads)
            j["options"]["threads"] = o.threads;
    }
    if (o.pilot) {
        j["options"]["pilot_wait_s"] = o.pilot_wait_s;
        j["options"]["pilot_timeout_s"] = o.pilot_timeout_s;
    }
    if (!o.video.path.empty()) {
        j["options"]["video"] = o.video.path;
        j["options"]["video_view"] = o.video.view;
        j["options"]["video_size"] = std::to_string(o.video.width) + "x" + std::to_string(o.video.height);
        j["options"]["video_robot"] = o.video.robot;
    }
    j["stop_reason"] = r.reason;
    j["exit_code"] = r.code;
    const Crace::Sentry* zero = race ? &race->entry(0) : nullptr;
    const Crobot* robot0 = zero ? zero->robot : nullptr;
    // Robot 0's laps as the race counts them: none after its finish.
    const u32 laps = robot0 ? race->counted_laps(0) : 0;
    j["laps"] = laps;
    j["lap_times_s"] = robot0 ? lap_array(*robot0, laps) : J::array();
    j["best_lap_s"] = laps ? J(rounded(race->counted_best(0), 1000)) : J();
    j["simulated_time_s"] = r.simulated_s;
    j["steps"] = r.steps;
    j["wall_contact"] = contact_json(zero ? zero->wall_steps : 0, zero ? zero->first_wall_ms : -1);
    const Link* link0 = nullptr;
    for (const Link& l : links)
        if (l.robot == 0 || (!racing && l.remote))
            link0 = &l;
    auto pilot_json = [](const Link* l) {
        const Cremote_autopilot* remote = l ? l->remote.get() : nullptr;
        return J{{"name", remote ? J(remote->client_name) : J()},
                 {"observations", remote ? remote->steps : 0},
                 {"bad_messages", remote ? remote->errors : 0},
                 {"dropped_answers", remote ? remote->dropped_answers : 0}};
    };
    if (o.pilot)
        j["pilot"] = pilot_json(link0);
    j["min_clearance_mm"] = clearance_json(zero ? zero->min_wall_clearance : Cwall_contact::beyond_range);
    if (racing && race) {
        const std::vector<int> order = race->standings();
        J robots = J::array();
        for (int i = 0; i < race->size(); ++i) {
            const Crace::Sentry& e = race->entry(i);
            const Crobot& rb = *e.robot;
            const int position =
                static_cast<int>(std::find(order.begin(), order.end(), i) - order.begin()) + 1;
            J entry = {
                {"robot", i},
                {"name", e.name},
                {"driver", e.driver},
                {"position", position},
                {"laps", race->counted_laps(i)},
                {"lap_times_s", lap_array(rb, race->counted_laps(i))},
                {"best_lap_s", race->counted_laps(i) ? J(rounded(race->counted_best(i), 1000)) : J()},
                {"finished", e.finished},
                {"finish_time_s", e.finished ? J(e.finish_ms / 1000.0) : J()},
                {"gap", race->gap_text(i, order.front())},
                {"retired", e.retired ? J(e.retire_reason) : J()},
                {"wall_contact", contact_json(e.wall_steps, e.first_wall_ms)},
                {"min_clearance_mm", clearance_json(e.min_wall_clearance)},
                {"robot_contact", contact_json(e.robot_steps, e.first_robot_ms)},
                {"touched", e.touched},
                {"min_robot_clearance_mm", clearance_json(e.min_robot_clearance)},
                {"telemetry", o.telemetry.empty() ? J() : J(e.telemetry_path)},
                {"telemetry_hash", static_cast<size_t>(i) < telemetry_hashes.size() && !telemetry_hashes[i].empty()
                                       ? J(telemetry_hashes[i])
                                       : J()},
            };
            if (e.driver == "link") {
                const Link* l = nullptr;
                for (const Link& k : links)
                    if (k.robot == i || k.batch)
                        l = &k;
                entry["pilot"] = pilot_json(l);
            }
            robots.push_back(entry);
        }
        j["robots"] = robots;
        j["standings"] = order;
    }
    // What the run produced, so that two runs (or two machines) can be compared at a glance.
    j["telemetry_hash"] = telemetry_hashes.empty() || telemetry_hashes[0].empty() ? J() : J(telemetry_hashes[0]);
    j["trace_hash"] = trace_hash.empty() ? J() : J(trace_hash);
    // Last, so that runs compare equal line by line above them.
    j["wall_clock_s"] = rounded(r.wall_s, 1e6);
    j["real_time_factor"] = rounded(factor, 10);
    // Paths from the command line need not be UTF-8: never let them make the dump throw.
    return j.dump(2, ' ', false, J::error_handler_t::replace) + "\n";
}

void say(const std::string& line)
{
    console_write(line.c_str());
}

std::string seconds3(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", s);
    return text;
}

// "1 step", "3 steps".
std::string counted(std::uint64_t n, const char* what)
{
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// The race's closing lines: one per robot, in the order of the standings.
void print_standings(const Crace& race)
{
    const std::vector<int> order = race.standings();
    say("Standings:\n");
    for (size_t k = 0; k < order.size(); ++k) {
        const int i = order[k];
        const Crace::Sentry& e = race.entry(i);
        const unsigned laps = race.counted_laps(i);
        std::string line = std::to_string(k + 1) + ". " + console_text(e.name, 60) + " (" + e.driver + "): " +
                           counted(laps, "lap") + ", best " + (laps ? seconds3(race.counted_best(i)) : std::string("-"));
        // Before anyone has a lap there is no order, so no gap either.
        const std::string gap = race.gap_text(i, order.front());
        if (k == 0 && laps)
            line += ", last line at " + seconds3(race.counted_ms(i) / 1000.0);
        else if (!gap.empty())
            line += ", " + gap;
        if (e.robot_steps)
            line += ", robot contact in " + counted(e.robot_steps, "step");
        if (e.wall_steps)
            line += ", wall contact in " + counted(e.wall_steps, "step");
        if (e.retired)
            line += ", retired: " + e.retire_reason;
        say(line + "\n");
    }
}

} // namespace

namespace {

// A run without a window, stage by stage: start-up, the autopilots' connections, the steps;
// every way out through `finish`, which writes the summary.
class Crun : Cstate_keeper {
public:
    explicit Crun(const Srun_options& options) : o(options), racing(options.robots > 1) {}
    int run();

    long long save(long long observation, std::string& error) override;
    bool kept(long long state) const override { return saved.count(state) != 0; }

private:
    static constexpr int go_on = -1; ///< a stage's result when the run goes on
    enum Eflow { GO, STOP, SKIP };  ///< after the batch's exchange: step, end, or ask again
    int start();
    bool init_world();
    irr::core::dimension2du offscreen_screen() const;
    /// The archive's centre line, when it has one: the robots' progress is measured along it
    /// for the autopilots.
    void load_centre_line();
    int connect_pilots();
    int loop();
    bool pilot_ends();
    Eflow exchange_batch();
    void after_step();
    void tell_pilots();
    bool write_step();
    /// Engages the robots waiting for their start observation.
    void engage_waiting();
    /// The run back at a saved state, about to send the observation pending then again.
    void restore(long long state);
    /// A batch robot's reset, told at one observation and finished at its start observation.
    void rest_batch_robots();
    std::vector<int> batch_touched; ///< robots a batch puts back at once
    void end(const char* why, int exit_code)
    {
        reason = why;
        code = exit_code;
    }
    int finish(const char* reason, int code);

    const Srun_options& o;
    const bool racing;
    File summary;
    Run_record record;
    Ctrace_writer trace;
    Cbasic_autopilot pilot;
    std::unique_ptr<Capp> app_owner;
    std::unique_ptr<Crace> race_owner;
    std::unique_ptr<Cpilot_server> server;
    std::vector<Link> links;
    std::vector<Held_pilot> batch_pilots;
    int linked = 0;           ///< robots driven over the link
    bool started_run = false;
    bool trace_opened = false; ///< from then on the trace is there, and its hash tells what it holds
    std::unique_ptr<Cvideo_writer> video;
    bool video_kept = false; ///< the start went through: the video is the run's
    static constexpr int video_fps = 30;
    std::unique_ptr<Cvideo_frames> frames;
    /// Writes the video's frames up to the clock's time.
    void film();
    irr::u32 now = 0;          ///< the engine's time, moved by whole steps
    const char* reason = "time"; ///< why the run ends, and its exit code
    int code = RUN_DONE;
    bool any_lost = false;     ///< a client was lost at some time during the race
    std::vector<bool> batch_start; ///< per batch robot: its next observation is a start one
    /// Per batch robot: reset at the last observation, and at rest again at this one (with a seed)...
    std::vector<bool> batch_rest, batch_seeded;
    std::vector<std::uint64_t> batch_seeds;
    std::vector<bool> batch_unmeasured; ///< ...so that this observation measures nothing yet
    bool engage_all = false;     ///< every robot is engaged before the next step...
    std::vector<int> to_engage;  ///< ...or these, after a reset
    bool engaging = false;       ///< an engage's start observation is out
    /// What a save keeps: the race, the clock and the link's side of the pending observation.
    struct Ssaved {
        Crace::Sstate race;
        irr::u32 now;
        std::uint64_t steps;
        bool at_start;          ///< one robot: saved at its start observation, else mid-step
        long long observation;  ///< one robot: the pending observation's number
        Spilot_extra extra;
        irr::f32 held[2];
        std::vector<bool> batch_start, batch_rest, batch_seeded, batch_unmeasured;
        std::vector<std::uint64_t> batch_seeds;
        std::vector<std::array<irr::f32, 2>> batch_held;
    };
    std::map<long long, Ssaved> saved;
    long long last_saved = 0;
    std::shared_ptr<const Ccentre_line> centre_line; ///< null: the track has none
    std::vector<Sautopilot_input> batch_inputs;
    std::vector<Spilot_extra> batch_extras;
    Sbatch_commands batch_answer;
};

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
            Crobot* r = race_owner ? &race_owner->robot(i) : app;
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
    if (!o.video.path.empty())
        return make(true, false);
    const Console_sink previous = set_console_sink([&held](const std::string& text) { held.emplace_back(false, text); });
    const bool made = make(false, true);
    set_console_sink(previous);
    if (made && !app_owner->description().cameras.empty())
        return make(true, false);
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
        for (const Scamera_description& c : app_owner->description().cameras) {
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

    if (!init_world())
        return init_failed();
    Capp& app = *app_owner;
    app.set_autopilot(&pilot);
    // Robots left to the built-in autopilot need what it reads.
    const bool builtin_drives = !o.pilot || (o.pilots && o.pilots < o.robots);
    if (builtin_drives && !app.description().drivable_by_builtin()) {
        std::fprintf(stderr,
                     "zurido-run: the robot '%s' has neither beams named left and right nor a scanner: the built-in "
                     "autopilot cannot drive it (give it --pilot)\n",
                     console_text(app.description().name).c_str());
        std::fflush(stderr);
        return finish("start failed", RUN_BAD_ARGUMENTS);
    }

    if (o.seeded)
        app.seed_noise(o.seed);

    race_owner.reset(new Crace());
    Crace& race = *race_owner;
    {
        std::string error;
        const bool built = o.apart ? race.build_apart(app, static_cast<int>(o.robots), error, false)
                                   : race.build(app, static_cast<int>(o.robots), error, false);
        if (!built) {
            // The grid is part of the command line: refused like a bad argument.
            console_error("zurido-run: --robots " + std::to_string(o.robots) + ": " + error);
            return finish("start failed", error.compare(0, 6, "cannot") == 0 ? RUN_START_FAILED : RUN_BAD_ARGUMENTS);
        }
        race.seed_lidars(o.seeded ? o.seed : 0);
        if (o.apart && o.robots > 1)
            race.set_threads(static_cast<int>(o.threads ? o.threads : usable_cores()));
        // A run that cannot keep its telemetry is not worth running.
        if (!o.telemetry.empty() && !race.open_telemetry_files(error)) {
            if (error.empty())
                return init_failed();
            console_error("zurido-run: --robots " + std::to_string(o.robots) + ": " + error);
            return finish("start failed", RUN_START_FAILED);
        }
    }
    load_centre_line();
    std::string trace_error;
    if (!o.trace.empty() && !trace.open(o.trace, trace_error, racing, &app.description())) {
        console_printf("Cannot create the trace file %s (%s).\n", console_text(o.trace).c_str(), trace_error.c_str());
        return finish("start failed", RUN_START_FAILED);
    }
    trace_opened = !o.trace.empty();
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
        if (!frames->add(view, hidden))
            break;
    }
}

void Crun::load_centre_line()
{
    io::IReadFile* file = app_owner->filesystem->createAndOpenFile("centre_line.txt");
    if (!file)
        return; // walls from CAD: no line to measure along
    constexpr long most = 16 << 20;
    const long size = file->getSize();
    std::string text(static_cast<size_t>(std::max(0L, std::min(size, most))), '\0');
    const bool read = size <= most && file->read(&text[0], text.size()) == static_cast<s32>(text.size());
    file->drop();
    auto line = std::make_shared<Ccentre_line>();
    std::string error = read ? "" : "cannot be read whole";
    if (!read || !line->parse(text, error)) {
        console_printf("The archive's centre line cannot be used (%s): no progress is measured.\n",
                       console_text(error, 120).c_str());
        return;
    }
    centre_line = line;
}

// Autopilots in other processes: listen, wait for each, greet it, give it its robot.
int Crun::connect_pilots()
{
    Capp& app = *app_owner;
    Crace& race = *race_owner;
    linked = o.pilot ? static_cast<int>(o.pilots ? o.pilots : o.robots) : 0;
    if (o.pilot) {
        server.reset(new Cpilot_server());
        std::string error;
        if (!server->listen(o.pilot_address, o.pilot_port, error)) {
            console_printf("Autopilot link: %s.\n", error.c_str());
            return finish("start failed", RUN_START_FAILED);
        }
        record.pilot_port = server->port();
        const std::string where = address_and_port(o.pilot_address, server->port());
        say("Autopilot link: listening on " + where + "\n");
        if (listen_address_is_open(o.pilot_address))
            say("Autopilot link: warning: " + o.pilot_address +
                " is reachable from other machines, and anyone who connects first drives the robot (no password).\n");
        const int answer_ms = static_cast<int>(o.pilot_timeout_s * 1000);
        using clock = std::chrono::steady_clock;
        const auto deadline = clock::now() + std::chrono::milliseconds(static_cast<long long>(o.pilot_wait_s * 1000));
        while (static_cast<int>(links.size()) < linked) {
            const long long left = std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count());
            if (!server->accept_client(static_cast<int>(std::min<long long>(left, INT_MAX)))) {
                if (stop_requested())
                    return finish("interrupted", RUN_INTERRUPTED);
                if (linked == 1)
                    say("No autopilot connected to " + where + " within " + seconds_text(o.pilot_wait_s) + " s.\n");
                else
                    say("Only " + std::to_string(links.size()) + " of " + std::to_string(linked) +
                        " autopilots connected to " + where + " within " + seconds_text(o.pilot_wait_s) + " s.\n");
                return finish("no autopilot", RUN_NO_PILOT);
            }
            Link l;
            l.connection.reset(new Cpilot_server());
            l.connection->adopt_client(server->release_client());
            l.connection->send_timeout_ms = answer_ms;
            l.remote.reset(new Cremote_autopilot(*l.connection, app, true, answer_ms));
            if (centre_line) {
                l.remote->track_length = centre_line->length();
                l.remote->extra.track_length = l.remote->track_length;
            }
            const bool greeted = l.remote->greet("zurido-run", o.step_ms, answer_ms, static_cast<int>(o.robots));
            if (!greeted && l.remote->interrupted) {
                links.push_back(std::move(l));
                return finish("interrupted", RUN_INTERRUPTED);
            }
            if (!greeted && !racing) {
                links.push_back(std::move(l));
                say("Autopilot link: " + links.back().remote->lost_reason + "; the run ends here.\n");
                return finish("autopilot lost", RUN_PILOT_LOST);
            }
            if (!greeted) {
                // In a race a client that fails its hello gives its place to the next one.
                say("Autopilot link: " + l.remote->lost_reason + "; waiting for another.\n");
                continue;
            }
            if (l.remote->batch && links.empty()) {
                // One client takes every linked robot at once.
                l.batch = true;
                l.robot = 0;
                links.push_back(std::move(l));
                break;
            }
            if (l.remote->batch) {
                ++l.remote->errors;
                l.connection->send(pilot_error_line("a batch client comes first and alone; you drive one robot"));
                say("Autopilot link: a batch client came after another; it drives one robot.\n");
            }
            links.push_back(std::move(l));
        }
        // Robots asked for first, so that a race is set up the same way whatever order the
        // clients came in; the others get the free ones, in the order they connected.
        if (!links.empty() && !links[0].batch) {
            std::vector<Srobot_request> requests;
            for (const Link& l : links)
                requests.push_back({l.remote->asks_robot, l.remote->requested_robot});
            std::vector<std::string> refusals;
            const std::vector<int> given = assign_robots(requests, static_cast<int>(o.robots), linked, refusals);
            for (size_t k = 0; k < links.size(); ++k) {
                links[k].robot = given[k];
                if (refusals[k].empty())
                    continue;
                ++links[k].remote->errors;
                links[k].connection->send(pilot_error_line(refusals[k] + "; you drive the next free one"));
                say("Autopilot link: " + refusals[k] + "; \"" + console_text(links[k].remote->client_name, 60) +
                    "\" drives the next free one.\n");
            }
        }
        if (!links.empty() && links[0].batch) {
            Link& l = links[0];
            l.connection->watch_listener(*server);
            // The other threads look ahead while the client thinks: this one sleeps on the
            // answer at once rather than look out for it on a core they and the client need.
            if (race.threaded())
                l.connection->spin_us = 0;
            batch_pilots.resize(static_cast<size_t>(linked));
            for (int i = 0; i < linked; ++i) {
                Crace::Sentry& e = race.entry(i);
                e.driver = "link";
                if (!l.remote->client_name.empty())
                    e.name = l.remote->client_name;
                e.robot->autopilot = &batch_pilots[static_cast<size_t>(i)];
            }
            l.remote->drive(app);
            const std::vector<Sbatch_field> fields =
                pilot_batch_fields(&race.entry(0).robot->description(), l.remote->track_length > 0);
            l.connection->send(pilot_batch_line(linked, l.remote->binary ? &fields : nullptr));
            say("Autopilot link: \"" + console_text(l.remote->client_name, 60) + "\" drives robots 0 to " +
                std::to_string(linked - 1) + " as a batch.\n");
        }
        for (Link& l : links) {
            if (l.batch)
                break;
            l.connection->watch_listener(*server);
            Crace::Sentry& e = race.entry(l.robot);
            e.driver = "link";
            if (!l.remote->client_name.empty())
                e.name = l.remote->client_name;
            l.remote->drive(*e.robot);
            e.robot->autopilot = l.remote.get();
        }
        if (racing && !(!links.empty() && links[0].batch)) {
            std::vector<Spilot_field_entry> field;
            for (int i = 0; i < race.size(); ++i)
                field.push_back({i, race.entry(i).name, race.entry(i).driver});
            for (Link& l : links) {
                l.connection->send(pilot_race_line(l.robot, field));
                say("Autopilot link: \"" + console_text(race.entry(l.robot).name, 60) + "\" drives robot " +
                    std::to_string(l.robot) + ".\n");
            }
        }
    }
    return go_on;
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
        race.measure_progress(centre_line);

    const std::uint64_t limit_ms = static_cast<std::uint64_t>(std::ceil(o.time_s * 1000.0));
    // Every batch robot's first observation is a start one.
    batch_start.assign(batch_pilots.size(), true);
    batch_rest.assign(batch_pilots.size(), false);
    batch_seeded.assign(batch_pilots.size(), false);
    batch_seeds.assign(batch_pilots.size(), 0);
    batch_unmeasured.assign(batch_pilots.size(), false);
    engage_all = true;
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        if (engage_all || !to_engage.empty()) {
            try {
                engage_waiting();
            } catch (const Srestore_request& r) {
                restore(r.state);
                continue;
            }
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
        try {
            race.step(now);
        } catch (const Srestore_request& r) {
            // Out of the step before anything moved: only the lap gate ran, and runs again the same.
            restore(r.state);
            continue;
        }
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
                Spilot_extra& x = remote.extra;
                x.contact = x.robot_contact = x.nearest_robot = -1;
                x.clearance = x.robot_clearance = -1;
                x.progress = -1;
                to_engage.push_back(l.robot);
            }
        }
    }
    record.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    timer->start();
    record.simulated_s = now / 1000.0;
    return finish(reason, code);
}

void Crun::engage_waiting()
{
    engaging = true;
    if (engage_all) {
        app_owner->engage_autopilot(now);
        race_owner->engage_all(now);
        engage_all = false;
    }
    while (!to_engage.empty()) {
        const int i = to_engage.front();
        race_owner->robot(i).engage_autopilot(now);
        to_engage.erase(to_engage.begin());
    }
    engaging = false;
}

long long Crun::save(long long observation, std::string& error)
{
    (void)error;
    Ssaved k;
    k.race = race_owner->save_state();
    k.now = now;
    k.steps = record.steps;
    k.at_start = engaging;
    k.observation = observation;
    const Cremote_autopilot& remote = *links[0].remote;
    k.extra = remote.extra;
    k.held[0] = remote.held()[0];
    k.held[1] = remote.held()[1];
    k.batch_start = batch_start;
    k.batch_rest = batch_rest;
    k.batch_seeded = batch_seeded;
    k.batch_seeds = batch_seeds;
    k.batch_unmeasured = batch_unmeasured;
    for (const Held_pilot& p : batch_pilots)
        k.batch_held.push_back({p.held[0], p.held[1]});
    saved.emplace(++last_saved, std::move(k));
    if (saved.size() > pilot_saved_states)
        saved.erase(saved.begin());
    return last_saved;
}

void Crun::restore(long long state)
{
    const Ssaved& k = saved.at(state);
    race_owner->restore_state(k.race);
    record.steps = k.steps;
    batch_start = k.batch_start;
    batch_rest = k.batch_rest;
    batch_seeded = k.batch_seeded;
    batch_seeds = k.batch_seeds;
    batch_unmeasured = k.batch_unmeasured;
    for (size_t i = 0; i < batch_pilots.size() && i < k.batch_held.size(); ++i) {
        batch_pilots[i].held[0] = k.batch_held[i][0];
        batch_pilots[i].held[1] = k.batch_held[i][1];
    }
    Cremote_autopilot& remote = *links[0].remote;
    remote.extra = k.extra;
    remote.hold(k.held[0], k.held[1]);
    remote.reset_requested = false;
    engaging = false;
    to_engage.clear();
    engage_all = false;
    now = k.now;
    if (!links[0].batch) {
        // One robot's observation went out mid-step or at its engage: go back there, so that
        // the same observation goes out again.
        remote.steps = k.observation;
        if (k.at_start)
            to_engage.push_back(links[0].robot);
        else
            now -= o.step_ms;
    }
    app_owner->device->getTimer()->setTime(now);
}

// What ends a run on the autopilots' side, checked after each call to them. Alone, a lost or
// closing autopilot ends the run; in a race it ends its own robot's race.
bool Crun::pilot_ends()
{
    Crace& race = *race_owner;
    for (Link& l : links) {
        if (l.done)
            continue;
        Cremote_autopilot& remote = *l.remote;
        if (!remote.lost && !remote.close_requested)
            continue;
        if (!racing) {
            if (remote.lost) {
                say("Autopilot link: " + remote.lost_reason + "; the run ends here.\n");
                end("autopilot lost", RUN_PILOT_LOST);
            } else {
                end("autopilot closed", RUN_DONE);
            }
            return true;
        }
        l.done = true;
        any_lost = any_lost || remote.lost;
        const std::string why = remote.lost ? remote.lost_reason : "the autopilot closed";
        if (l.batch)
            say("Autopilot link: the batch: " + why + "; its robots retire.\n");
        else
            say("Autopilot link: robot " + std::to_string(l.robot) + ": " + why + "; it retires.\n");
        if (!remote.lost) {
            l.connection->send(pilot_end_line("autopilot closed"));
            l.connection->disconnect();
        }
        if (l.batch)
            for (int i = 0; i < linked; ++i)
                race.retire(i, why);
        else
            race.retire(l.robot, why);
    }
    for (int i = 0; i < race.size(); ++i)
        if (!race.entry(i).retired)
            return false;
    // One client lost at any time makes the whole race a lost one.
    end(any_lost ? "autopilot lost" : "autopilot closed", any_lost ? RUN_PILOT_LOST : RUN_DONE);
    return true;
}

// The batch's observation of the step that just ended, and its commands for the next.
Crun::Eflow Crun::exchange_batch()
{
    Crace& race = *race_owner;
    batch_inputs.resize(batch_pilots.size());
    batch_extras.resize(batch_pilots.size());
    batch_touched.clear();
    for (int i = 0; i < linked; ++i)
        if (batch_rest[static_cast<size_t>(i)])
            batch_touched.push_back(i);
    if (!batch_touched.empty())
        rest_batch_robots();
    for (int i = 0; i < linked; ++i) {
        const Crace::Sentry& e = race.entry(i);
        const Crobot& r = *e.robot;
        Sautopilot_input& in = batch_inputs[static_cast<size_t>(i)];
        in = Sautopilot_input{};
        in.start = batch_start[static_cast<size_t>(i)] ? 1 : 0;
        in.time = now;
        if (!in.start) {
            in.left = r.left_reading();
            in.right = r.right_reading();
            in.front = r.lidar_front ? r.lidar_front->distance : 0.0f;
            in.top = r.lidar_top ? r.lidar_top->distance : 0.0f;
            in.speed = r.robot_animator->speed;
        }
        Spilot_extra& x = batch_extras[static_cast<size_t>(i)];
        x.robot = &r;
        x.laps = r.lap_count;
        x.last_lap = r.lap_times.empty() ? 0 : r.lap_times.getLast();
        x.best_lap = r.best_lap_time;
        const bool measured = record.steps > 0 && !batch_unmeasured[static_cast<size_t>(i)];
        x.track_length = race.centre_line() ? race.centre_line()->length() : 0;
        x.progress = measured ? e.progress : -1;
        x.contact = !measured ? -1 : e.wall.contact ? 1 : 0;
        x.clearance = measured && e.wall.clearance < Cwall_contact::beyond_range ? e.wall.clearance : -1;
    }
    Cremote_autopilot& remote = *links[0].remote;
    bool answered = false;
    try {
        // While the client thinks, the sensors do their walls' work for the next step; it is
        // over, whatever way the wait ends, before anything changes a robot.
        struct Look_ahead {
            Crace& race;
            ~Look_ahead() { race.end_look_ahead(); }
        } look_ahead{race};
        race.begin_look_ahead();
        answered = remote.exchange_batch(static_cast<long long>(record.steps), now, batch_inputs, batch_extras,
                                         batch_answer, [&race] { return race.look_ahead_one(); });
    } catch (const Srestore_request& r) {
        restore(r.state);
        return SKIP; // the observation of then goes out again
    }
    std::fill(batch_unmeasured.begin(), batch_unmeasured.end(), false);
    if (answered) {
        for (int i = 0; i < linked; ++i) {
            batch_start[static_cast<size_t>(i)] = false;
            if (batch_answer.usable[static_cast<size_t>(i)]) {
                batch_pilots[static_cast<size_t>(i)].held[0] = batch_answer.steering[static_cast<size_t>(i)];
                batch_pilots[static_cast<size_t>(i)].held[1] = batch_answer.throttle[static_cast<size_t>(i)];
            }
        }
        // Back at the start and at rest, and engaged again at once: the robot's next
        // observation is a start one, and it stands still this step. Each robot once (its
        // start flag, false for all just above, marks it taken), on the batch's threads; a
        // robot named twice takes its last seed.
        batch_touched.clear();
        for (int i : batch_answer.resets)
            if (!batch_start[static_cast<size_t>(i)]) {
                batch_start[static_cast<size_t>(i)] = true;
                batch_touched.push_back(i);
            }
        race.each_robot(batch_touched, [&race, this](int i) {
            race.put_back(i, now);
            race.robot(i).engage_autopilot(now);
        });
        for (size_t k = 0; k < batch_answer.resets.size(); ++k) {
            const int i = batch_answer.resets[k];
            const size_t u = static_cast<size_t>(i);
            batch_start[u] = true;
            batch_pilots[u].held[0] = batch_pilots[u].held[1] = 0;
            batch_rest[u] = true;
            batch_seeded[u] = batch_answer.seeded[k];
            batch_seeds[u] = batch_answer.seeds[k];
        }
    } else {
        std::fill(batch_start.begin(), batch_start.end(), false);
    }
    if (remote.interrupted) {
        end("interrupted", RUN_INTERRUPTED);
        return STOP;
    }
    if (remote.lost || remote.close_requested)
        return pilot_ends() ? STOP : SKIP;
    return GO;
}

// At its start observation a reset robot is put at rest again, nothing of the step it stood
// still in left (readings, noise drawn, the clock), and starts as a new run: engaged now, this
// observation measuring nothing yet. The robots of `batch_touched`, on the batch's threads.
void Crun::rest_batch_robots()
{
    race_owner->each_robot(batch_touched, [this](int i) {
        const size_t u = static_cast<size_t>(i);
        Crobot& r = race_owner->robot(i);
        race_owner->put_back(i, now);
        if (batch_seeded[u])
            r.seed_noise(batch_seeds[u]);
        r.engage_autopilot(now);
    });
    for (int i : batch_touched) {
        const size_t u = static_cast<size_t>(i);
        batch_rest[u] = batch_seeded[u] = false;
        batch_unmeasured[u] = true;
    }
}

// What is drawn of the step that just ended: the cameras' pictures, the video's frame.
void Crun::after_step()
{
    Capp& app = *app_owner;
    if (app.offscreen())
        race_owner->take_pictures(*app.pictures);
    film();
}

// What each linked robot's next observation tells of the step that just ended.
void Crun::tell_pilots()
{
    Crace& race = *race_owner;
    std::vector<int> order;
    if (racing && !links.empty())
        order = race.standings();
    for (Link& l : links) {
        const Crace::Sentry& e = race.entry(l.robot);
        Spilot_extra& x = l.remote->extra;
        x.progress = e.progress;
        x.contact = e.wall.contact ? 1 : 0;
        x.clearance = e.wall.clearance < Cwall_contact::beyond_range ? e.wall.clearance : -1;
        if (racing) {
            x.robot_contact = e.robot_reading.contact ? 1 : 0;
            x.robot_clearance = e.robot_reading.clearance < Cwall_contact::beyond_range ? e.robot_reading.clearance : -1;
            x.nearest_robot = e.robot_reading.nearest;
            x.position = static_cast<int>(std::find(order.begin(), order.end(), l.robot) - order.begin()) + 1;
        }
    }
}

// The step's trace lines; true when a contact ends the run (--stop-on-contact).
bool Crun::write_step()
{
    Crace& race = *race_owner;
    bool contact = false;
    const char* contact_reason = "wall contact";
    for (int i = 0; i < race.size(); ++i) {
        const Crace::Sentry& e = race.entry(i);
        if (racing)
            trace.write(i, *e.robot, now, e.commands, e.wall, e.robot_reading);
        else
            trace.write(*e.robot, now, e.commands, e.wall);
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

} // namespace

int run_headless(const Srun_options& o)
{
    Crun run(o);
    return run.run();
}
