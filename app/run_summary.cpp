/*
 * Turns the outcome of a run into a JSON summary and closing console lines, and hashes output
 * files so that runs can be compared. The summary and the standings read the race's finished state
 * through its const interface and change nothing in it. Small helpers fix the format both rely on:
 * a value that was never measured becomes null, and times and distances are rounded before they
 * are stored. Output files must be closed before they are hashed, and their hashes are handed to
 * the summary as text, empty when there is none.
 */
#include "app/run.h"

#include "base/console_text.h"
#include "sim/wall_contact.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sys/stat.h>

using namespace irr;

// Hashes the bytes on disk, so whatever wrote the file must have flushed it first. The result
// counts only when `ok` comes back true: a failed open returns the bare starting value and a
// failed read the hash of a part. An empty regular file is a success and gives that same starting
// value, which is why the hash alone cannot tell failure.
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
        // A short read means the end or an error, told apart after the loop. A file of exactly
        // 65536 bytes takes two reads: a full one, then one of 0 bytes that ends it.
        if (n < sizeof chunk)
            break;
    }
    ok = !std::ferror(f.get());
    return h;
}

// Always 16 digits, zero-padded, so hashes line up and compare as text: 255 gives
// 00000000000000ff. The buffer holds them and the terminating zero.
std::string hex64(std::uint64_t v)
{
    char text[20];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

// Adds no line end: callers put their own "\n" in `line`.
void say(const std::string& line)
{
    console_write(line.c_str());
}

namespace {

// Decimal rounding that prints short: 123.4, not 123.40000000000001.
double rounded(double v, double per_unit) { return std::round(v * per_unit) / per_unit; }

// At most the first `limit` laps, to the millisecond. With five recorded times and a limit of 3
// the last two are left out, so the list agrees with a lap count that stopped at the finish.
nlohmann::ordered_json lap_array(const Crobot& r, u32 limit = 0xFFFFFFFFu)
{
    nlohmann::ordered_json times = nlohmann::ordered_json::array();
    for (u32 i = 0; i < r.lap_times.size() && i < limit; ++i)
        times.push_back(rounded(r.lap_times[i], 1000));
    return times;
}

// A negative `first_ms` stands for no contact and becomes null, while 0 is a real time: 1250 gives
// 1.25, -1 gives null.
nlohmann::ordered_json contact_json(std::uint64_t steps, long long first_ms)
{
    using J = nlohmann::ordered_json;
    return J{{"steps", steps}, {"first_time_s", first_ms < 0 ? J() : J(first_ms / 1000.0)}};
}

// A clearance at or above `beyond_range` means nothing was measured, and is written as null rather
// than as a distance. Others keep one decimal: 12.34 gives 12.3.
nlohmann::ordered_json clearance_json(f32 clearance)
{
    using J = nlohmann::ordered_json;
    return clearance < Cwall_contact::beyond_range ? J(rounded(clearance, 10)) : J();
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

} // namespace

// The summary, whatever way the run ended; `race` is null when start-up failed.
std::string summary_text(const Srun_options& o, const Run_record& r, const Crace* race,
                         const std::vector<Link>& links, const std::vector<std::string>& telemetry_hashes,
                         const std::string& trace_hash)
{
    using J = nlohmann::ordered_json;
    // A run that never reached its loop may have no wall time; the factor is then 0 instead of a
    // division by zero. 60 s simulated in 1.5 s gives 40.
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
    // Options that change nothing unless given are said only when given.
    if (!o.obstacles.empty())
        j["options"]["obstacles"] = o.obstacles;
    if (!o.randomise.empty())
        j["options"]["randomise"] = o.randomise;
    if (!o.mcap.empty())
        j["options"]["mcap"] = o.mcap;
    if (o.contact != "pass")
        j["options"]["contact"] = o.contact;
    // True for a batch (`apart`) as well as for a race, so both get the per-robot list and the
    // standings below.
    const bool racing = o.robots > 1;
    if (racing) {
        j["options"]["robots"] = o.robots;
        j["options"]["apart"] = o.apart;
        // With autopilots on, `pilots` 0 means one for every robot: 4 robots and `pilots` 0 are
        // written as 4.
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
    // Without a race both pointers stay null, and the fields below fall back to 0, an empty list
    // or null, so their keys are present even after a refused start.
    const Crace::Sentry* zero = race ? &race->entry(0) : nullptr;
    const Crobot* robot0 = zero ? zero->robot : nullptr;
    // Robot 0's laps as the race counts them: none after its finish.
    const u32 laps = robot0 ? race->counted_laps(0) : 0;
    j["laps"] = laps;
    j["lap_times_s"] = robot0 ? lap_array(*robot0, laps) : J::array();
    // The best lap is asked for only when a lap counts; otherwise it is null, not 0.
    j["best_lap_s"] = laps ? J(rounded(race->counted_best(0), 1000)) : J();
    j["simulated_time_s"] = r.simulated_s;
    j["steps"] = r.steps;
    j["wall_contact"] = contact_json(zero ? zero->wall_steps : 0, zero ? zero->first_wall_ms : -1);
    const Link* link0 = nullptr;
    for (const Link& l : links)
        if (l.robot == 0 || (!racing && l.remote))
            link0 = &l;
    // Accepts a null link: the name is then null and the counts 0, so the object has the same keys
    // either way.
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
    // Robot 0's (every robot's, in a race's list) contact with obstacles, which counts as the
    // walls' too, the obstacles it touched and how near it came.
    auto obstacles_json = [&](J& into, const Crace::Sentry& e) {
        // Reads `race` unchecked, so call it only when there is one. On a track without obstacles
        // the keys are left out, not set to null.
        if (!race->has_obstacles())
            return;
        into["obstacle_contact"] = contact_json(e.obstacle_steps, e.first_obstacle_ms);
        into["obstacles_touched"] = e.obstacles_touched;
        into["min_obstacle_clearance_mm"] = clearance_json(e.min_obstacle_clearance);
    };
    if (race && zero)
        obstacles_json(j, *zero);
    if (race && race->opponents() && zero) {
        // Robot 0's contact with another robot or an opponent, and how near it came.
        j["opponents"] = race->opponents();
        j["robot_contact"] = contact_json(zero->robot_steps, zero->first_robot_ms);
        j["min_robot_clearance_mm"] = clearance_json(zero->min_robot_clearance);
    }
    if (racing && race) {
        const std::vector<int> order = race->standings();
        J robots = J::array();
        for (int i = 0; i < race->size(); ++i) {
            const Crace::Sentry& e = race->entry(i);
            const Crobot& rb = *e.robot;
            // Place in the standings, counted from 1: with the order 2, 0, 1, robot 0 is second.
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
            obstacles_json(entry, e);
            if (e.driver == "link") {
                const Link* l = nullptr;
                // A batch link matches whichever robot is asked for, so robots sharing it show the
                // same name and counts, those of the whole link.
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
        // The leader has no one to trail, so its line tells when it last crossed the line instead
        // of a gap. A leader without a lap falls through to the gap text, added only if there is
        // any.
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
