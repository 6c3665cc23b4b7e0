#include "app/runner.h"

#include "app/app.h"
#include "app/trace.h"
#include "sim/autopilot.h"
#include "sim/lidar_animator.h"
#include "sim/pilot_link.h"
#include "sim/wall_contact.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <limits>
#include <memory>

using namespace irr;

#ifndef ZURIDO_VERSION
#define ZURIDO_VERSION "0"
#endif

const char* zurido_version() { return ZURIDO_VERSION; }

std::uint32_t lidar_seed_state(std::uint64_t seed, unsigned index)
{
    // SplitMix64 over the seed and the lidar's index.
    std::uint64_t z = seed + 0x9E3779B97F4A7C15ull * (index + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<std::uint32_t>(1 + z % 2147483646ull);
}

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
        std::printf("Cannot create the %s file %s (%s).\n", what, path.c_str(), std::strerror(errno));
        std::fflush(stdout);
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
    std::uint64_t steps = 0, contact_steps = 0;
    long long first_contact_ms = -1;
    f32 min_clearance = Cwall_contact::beyond_range;
    double simulated_s = 0, wall_s = 0;
    unsigned pilot_port = 0; ///< the port listened on, once known
};

// The summary, whatever way the run ended; `app` is null when start-up failed.
std::string summary_text(const Srun_options& o, const Run_record& r, const Capp* app, const Cremote_autopilot* remote,
                         const std::string& telemetry_hash, const std::string& trace_hash)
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
        {"telemetry", o.telemetry},
        {"trace", o.trace.empty() ? J() : J(o.trace)},
        {"summary", o.summary},
        {"stop_on_contact", o.stop_on_contact},
        // The port really listened on, also for listen:0.
        {"pilot", o.pilot ? J(address_and_port(o.pilot_address, r.pilot_port ? r.pilot_port : o.pilot_port)) : J()},
    };
    j["stop_reason"] = r.reason;
    j["exit_code"] = r.code;
    const u32 laps = app ? app->lap_count : 0;
    j["laps"] = laps;
    J times = J::array();
    if (app)
        for (u32 i = 0; i < app->lap_times.size(); ++i)
            times.push_back(rounded(app->lap_times[i], 1000));
    j["lap_times_s"] = times;
    j["best_lap_s"] = laps ? J(rounded(app->best_lap_time, 1000)) : J();
    j["simulated_time_s"] = r.simulated_s;
    j["steps"] = r.steps;
    j["wall_contact"] = {
        {"steps", r.contact_steps},
        {"first_time_s", r.first_contact_ms < 0 ? J() : J(r.first_contact_ms / 1000.0)},
    };
    if (o.pilot)
        j["pilot"] = {{"name", remote ? J(remote->client_name) : J()},
                      {"observations", remote ? remote->steps : 0},
                      {"bad_messages", remote ? remote->errors : 0},
                      {"dropped_answers", remote ? remote->dropped_answers : 0}};
    j["min_clearance_mm"] = r.min_clearance < Cwall_contact::beyond_range ? J(rounded(r.min_clearance, 10)) : J();
    // What the run produced, so that two runs (or two machines) can be compared at a glance.
    j["telemetry_hash"] = telemetry_hash.empty() ? J() : J(telemetry_hash);
    j["trace_hash"] = trace_hash.empty() ? J() : J(trace_hash);
    // Last, so that runs compare equal line by line above them.
    j["wall_clock_s"] = rounded(r.wall_s, 1e6);
    j["real_time_factor"] = rounded(factor, 10);
    // Paths from the command line need not be UTF-8: never let them make the dump throw.
    return j.dump(2, ' ', false, J::error_handler_t::replace) + "\n";
}

void say(const std::string& line)
{
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

} // namespace

int run_headless(const Srun_options& o)
{
    File summary;
    if (!open_output(o.summary, "summary", summary))
        return RUN_START_FAILED;
    Run_record record;
    Ctrace_writer trace;
    std::unique_ptr<Capp> app_owner;
    std::unique_ptr<Cpilot_server> server;
    std::unique_ptr<Cremote_autopilot> remote;
    bool started_run = false;

    // Every way out writes the summary, complete, with the reason that fits.
    auto finish = [&](const char* reason, int code) {
        record.reason = reason;
        record.code = code;
        if (remote && server && server->connected()) {
            server->send(pilot_end_line(reason));
            server->disconnect();
        }
        Capp* app = app_owner.get();
        if (started_run) {
            char best[32] = "-";
            if (app->lap_count)
                std::snprintf(best, sizeof best, "%.3f s", static_cast<double>(app->best_lap_time));
            char contact_text[96] = "no wall contact";
            if (record.contact_steps)
                std::snprintf(contact_text, sizeof contact_text, "wall contact in %llu steps from %.3f s",
                              static_cast<unsigned long long>(record.contact_steps), record.first_contact_ms / 1000.0);
            const double factor = record.wall_s > 0 ? record.simulated_s / record.wall_s : 0;
            std::printf("Run: %u laps, best %s, simulated %.3f s in %.3f s wall clock (%.0fx real time), %s\n",
                        app->lap_count, best, record.simulated_s, record.wall_s, factor, contact_text);
            std::fflush(stdout);
        }
        bool written = !trace.is_open() || trace.close();
        // The telemetry file is closed before it is read back for its hash.
        bool telemetry_written = false;
        if (app && app->telemetry_file) {
            app->telemetry_file->drop();
            app->telemetry_file = nullptr;
            telemetry_written = true;
        }
        if (summary) {
            std::string telemetry_hash, trace_hash;
            bool ok = true;
            if (telemetry_written) {
                const std::uint64_t h = fnv1a64_file(o.telemetry, ok);
                if (ok)
                    telemetry_hash = hex64(h);
            }
            if (started_run && !o.trace.empty()) {
                const std::uint64_t h = fnv1a64_file(o.trace, ok);
                if (ok)
                    trace_hash = hex64(h);
            }
            const std::string text = summary_text(o, record, started_run ? app : nullptr, remote.get(), telemetry_hash,
                                                  trace_hash);
            written = std::fwrite(text.data(), 1, text.size(), summary.get()) == text.size() &&
                      std::fflush(summary.get()) == 0 && written;
            summary.reset();
        }
        if (!written) {
            std::printf("Could not write the trace or summary file completely (%s).\n", std::strerror(errno));
            std::fflush(stdout);
            return static_cast<int>(RUN_START_FAILED);
        }
        return code;
    };

    std::string trace_error;
    if (!o.trace.empty() && !trace.open(o.trace, trace_error)) {
        std::printf("Cannot create the trace file %s (%s).\n", o.trace.c_str(), trace_error.c_str());
        std::fflush(stdout);
        return finish("start failed", RUN_START_FAILED);
    }

    Cbasic_autopilot pilot;
    app_owner.reset(new Capp());
    Capp& app = *app_owner;
    app.archive_path = o.archive;
    app.telemetry_path = o.telemetry;
    // A run that cannot keep its telemetry is not worth running.
    if (!app.init(video::EDT_NULL) || !app.telemetry_file) {
        std::fputs("Init failed!\n\n", stdout);
        std::fflush(stdout);
        return finish("start failed", RUN_START_FAILED);
    }
    app.set_autopilot(&pilot);

    if (o.seeded) {
        Clidar_animator* const lidars[4] = {app.lidar_left, app.lidar_right, app.lidar_front, app.lidar_top};
        for (unsigned i = 0; i < 4; ++i) {
            lidars[i]->noise.state = lidar_seed_state(o.seed, i);
            lidars[i]->noise.has_cached = false;
        }
    }

    Cwall_contact walls = robot_wall_contact(app);

    // An autopilot in another process: listen, wait for it, greet it.
    if (o.pilot) {
        server.reset(new Cpilot_server());
        std::string error;
        if (!server->listen(o.pilot_address, o.pilot_port, error)) {
            std::printf("Autopilot link: %s.\n", error.c_str());
            std::fflush(stdout);
            return finish("start failed", RUN_START_FAILED);
        }
        record.pilot_port = server->port();
        const std::string where = address_and_port(o.pilot_address, server->port());
        say("Autopilot link: listening on " + where + "\n");
        if (listen_address_is_open(o.pilot_address))
            say("Autopilot link: warning: " + o.pilot_address +
                " is reachable from other machines, and anyone who connects first drives the robot (no password).\n");
        const int answer_ms = static_cast<int>(o.pilot_timeout_s * 1000);
        server->send_timeout_ms = answer_ms;
        if (!server->accept_client(static_cast<int>(o.pilot_wait_s * 1000))) {
            if (stop_requested())
                return finish("interrupted", RUN_INTERRUPTED);
            say("No autopilot connected to " + where + " within " + seconds_text(o.pilot_wait_s) + " s.\n");
            return finish("no autopilot", RUN_NO_PILOT);
        }
        remote.reset(new Cremote_autopilot(*server, app, true, answer_ms));
        if (!remote->greet("zurido-run", o.step_ms, answer_ms)) {
            if (remote->interrupted)
                return finish("interrupted", RUN_INTERRUPTED);
            say("Autopilot link: " + remote->lost_reason + "; the run ends here.\n");
            return finish("autopilot lost", RUN_PILOT_LOST);
        }
        app.set_autopilot(remote.get());
    }

    // The engine's clock stands still and moves only by whole steps.
    ITimer* timer = app.device->getTimer();
    timer->stop();
    u32 now = 0;
    timer->setTime(now);
    app.engage_autopilot(now);
    started_run = true;

    const std::uint64_t limit_ms = static_cast<std::uint64_t>(std::ceil(o.time_s * 1000.0));
    const char* reason = "time";
    int code = RUN_DONE;

    // What ends a run on the autopilot's side, checked after each call to it.
    auto pilot_ends = [&] {
        if (!remote)
            return false;
        if (remote->lost) {
            say("Autopilot link: " + remote->lost_reason + "; the run ends here.\n");
            reason = "autopilot lost";
            code = RUN_PILOT_LOST;
            return true;
        }
        if (remote->close_requested) {
            reason = "autopilot closed";
            return true;
        }
        return false;
    };

    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        if (stop_requested()) {
            reason = "interrupted";
            code = RUN_INTERRUPTED;
            break;
        }
        if (pilot_ends())
            break;
        now += o.step_ms;
        timer->setTime(now);
        const Sframe_commands c = app.step_simulation(now);
        ++record.steps;
        const Swall_reading w = walls.measure();
        if (remote) {
            remote->extra.contact = w.contact ? 1 : 0;
            remote->extra.clearance = w.clearance < Cwall_contact::beyond_range ? w.clearance : -1;
        }
        if (w.contact) {
            ++record.contact_steps;
            if (record.first_contact_ms < 0)
                record.first_contact_ms = now;
        }
        if (w.clearance < record.min_clearance)
            record.min_clearance = w.clearance;
        trace.write(app, now, c, w);
        if (w.contact && o.stop_on_contact) {
            reason = "wall contact";
            code = RUN_WALL_CONTACT;
            break;
        }
        if (app.lap_count >= o.laps) {
            reason = "laps";
            break;
        }
        if (now >= limit_ms)
            break;
        if (remote && !remote->lost && remote->reset_requested) {
            // The client's reset put the robot back as the reset key does; drive on from there.
            remote->reset_requested = false;
            app.engage_autopilot(now);
        }
    }
    record.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    timer->start();
    record.simulated_s = now / 1000.0;
    return finish(reason, code);
}
