/*
 * Turns recorded traces into poses, readings and lap counts for one moment of a shared clock,
 * `time_`. `load()` reads the runs and sets the clock's span; `attach()` then gives each recorded
 * robot a `Crobot` and derives its lap times and sensor offsets, so it has to come before
 * `place()`, `standings()`, `film()` and `write_mcap()`. `place()` works from `time_` and the
 * traces alone, which lets the clock jump either way. `seek()` and the keys move only the clock;
 * the robots follow at the next `place()`, from `frame()` or `film()`. `write_mcap()` leaves the
 * clock alone and walks the recorded steps itself.
 */
#include "app/replay.h"

#include "app/app.h"
#include "app/options.h"
#include "app/race.h"
#include "app/run_mcap.h"
#include "app/video.h"
#include "base/process.h"
#include "sim/camera.h"
#include "base/console_text.h"
#include "sim/front_wheel_animator.h"
#include "sim/lidar_animator.h"
#include "sim/robot_animator.h"
#include "sim/scan_animator.h"
#include "sim/sensor.h"

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <sys/stat.h>
#include <unistd.h>

using namespace irr;

namespace {

bool is_folder(const std::string& path)
{
    // `stat` fails on a missing or empty path, which then counts as a file, so `load()` leaves the
    // error to the trace reader.
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A run is named by its folder, or by its file without the extension.
std::string run_name(const std::string& path, bool folder)
{
    std::string p = path;
    // "runs/a/" has to give "a", not an empty name. The size test keeps a lone "/" from being
    // emptied.
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const size_t slash = p.rfind('/');
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    if (!folder) {
        // Only the last extension goes: "lap.1.csv" becomes "lap.1". A dot in first place is part
        // of the name, so ".csv" stays whole.
        const size_t dot = base.rfind('.');
        if (dot != std::string::npos && dot > 0)
            base.erase(dot);
    }
    return base;
}

f32 mix(f32 a, f32 b, f32 t) { return a + (b - a) * t; }

// Headings accumulate without wrapping, but a trace edited by hand may wrap: the short way round.
f32 mix_heading(f32 a, f32 b, f32 t)
{
    // `fmod` keeps the sign and brings the difference within one turn; the two branches then bring
    // it to at most half a turn. From 350 to 10 the difference is -340, which becomes 20, so
    // halfway gives 360 and not 180. The result is not wrapped back below 360.
    f32 d = std::fmod(b - a, 360.0f);
    if (d > 180)
        d -= 360;
    else if (d < -180)
        d += 360;
    return a + d * t;
}

} // namespace

Creplay::Creplay() = default;

Creplay::~Creplay()
{
    // Gives back the reference `attach()` took on each animator with `grab()`.
    for (scene::ISceneNodeAnimator* a : stopped_)
        a->drop();
}

// The exponent, not the factor, is stored: -3 gives 0.125, 0 gives 1 and 6 gives 64, each exact in
// a double.
double Creplay::speed() const { return std::ldexp(1.0, speed_); }

// All runs are read and counted before the first entry goes into `robots_`, so a failed load
// leaves no robots, though `runs_` may hold the traces read up to then.
bool Creplay::load(const std::vector<std::string>& runs, std::string& error)
{
    runs_.clear();
    run_names_.clear();
    robots_.clear();
    for (const std::string& given : runs) {
        const bool folder = is_folder(given);
        // `given.back()` is reached only for a folder, and an empty path is never one, so the
        // string has a last character here.
        const std::string path = folder ? given + (given.back() == '/' ? "" : "/") + "trace.csv" : given;
        if (folder && access(path.c_str(), F_OK) != 0) {
            error = given + ": no trace.csv in this folder";
            return false;
        }
        std::unique_ptr<Strace> trace(new Strace());
        if (!read_trace(path, trace_forms_, *trace, error))
            return false;
        // Each trace lives behind its own pointer, so it stays put while `runs_` grows. The robots
        // keep plain pointers into it, which makes `runs_` their owner for as long as they are
        // used.
        runs_.push_back(std::move(trace));
        run_names_.push_back(run_name(given, folder));
    }
    size_t count = 0;
    for (const auto& r : runs_)
        count += r->robots.size();
    // The limit counts robots over all the runs together: two races of 40 are refused, though each
    // alone would fit.
    if (count > static_cast<size_t>(max_robots)) {
        error = std::to_string(count) + " robots in these runs; a replay shows at most " + std::to_string(max_robots);
        return false;
    }
    bool first = true;
    for (size_t k = 0; k < runs_.size(); ++k)
        for (const Strace_robot& r : runs_[k]->robots) {
            Sreplayed p;
            p.run = runs_[k].get();
            p.trace = &r;
            // The colour counts on through all the runs, so robot 0 of a second run does not get
            // the colour of robot 0 of the first.
            p.colour = static_cast<int>(robots_.size());
            // With one race the number is enough ("Robot 2"); with several runs the run's name
            // goes before it ("monday 2"). A lone robot's run goes by its name alone.
            if (runs_.size() == 1)
                p.name = runs_[k]->race ? "Robot " + std::to_string(r.robot) : run_names_[k];
            else
                p.name = runs_[k]->race ? run_names_[k] + " " + std::to_string(r.robot) : run_names_[k];
            robots_.push_back(p);
            // Needs at least one step for each robot, in time order. The clock spans all of them:
            // robots recorded from 1000 to 5000 and from 2000 to 9000 give 1000 to 9000.
            const double a = r.steps.front().time_ms, b = r.steps.back().time_ms;
            start_ = first ? a : std::min(start_, a);
            end_ = first ? b : std::max(end_, b);
            first = false;
        }
    time_ = start_;
    return true;
}

void Creplay::attach(Capp& app, std::string& warnings)
{
    app_ = &app;
    for (size_t i = 0; i < robots_.size(); ++i) {
        Sreplayed& p = robots_[i];
        if (i == 0) {
            // The application's robot has to be built by now: it becomes the first recorded robot,
            // and its start and description serve to build the others.
            p.robot = &app.robot;
        } else {
            owned_.emplace_back(new Crobot());
            Crobot& r = *owned_.back();
            r.build(app.smgr, robot_colour_texture(app.driver, p.colour), app.collision_manager,
                    app.robot.start, app.robot.described());
            r.robot_node->setID(0); // picked by no ray query
            p.robot = &r;
        }
        // Nothing is simulated: the robot's animators stop, kept for the pointers to them.
        Crobot& r = *p.robot;
        // Takes in the robot's node and its direct children, not nodes deeper down.
        std::vector<scene::ISceneNode*> nodes = {r.robot_node};
        for (scene::ISceneNode* child : r.robot_node->getChildren())
            nodes.push_back(child);
        for (scene::ISceneNode* n : nodes) {
            for (scene::ISceneNodeAnimator* a : n->getAnimators()) {
                // `removeAnimators()` drops the node's own reference. Without this one the
                // animator could be deleted, and `place()` still writes to the robot's animators
                // through their pointers.
                a->grab();
                stopped_.push_back(a);
            }
            // Comes after the inner loop, as it empties the list that loop walks.
            n->removeAnimators();
        }
        build_laps(p, app);
        match_sensors(p);
    }
    // Does each run belong to this circuit? Its first robot should start at the archive's
    // start, and no robot should stray far outside the walls.
    core::aabbox3df walls = app.border_node ? app.border_node->getTransformedBoundingBox()
                                            : core::aabbox3df(-1e9f, -1e9f, -1e9f, 1e9f, 1e9f, 1e9f);
    // In millimetres, the 2 m of the message below. Without a border node the box above is so wide
    // that this test has no practical effect.
    const f32 margin = 2000;
    for (size_t k = 0; k < runs_.size(); ++k) {
        const Strace& run = *runs_[k];
        const Strace_step& s = run.robots.front().steps.front();
        std::string why;
        const f32 dx = s.x - app.robot.start.position.X, dz = s.z - app.robot.start.position.Z;
        const f32 off = std::sqrt(dx * dx + dz * dz);
        // Only robot 0 is held against the archive's start, as the others of a race begin
        // elsewhere. An offset of 300 by 400 mm is exactly 500 and still passes.
        if (run.robots.front().robot == 0 && off > 500) {
            why = "its start is " + std::to_string(static_cast<long long>(off)) + " mm from this circuit's";
        } else {
            for (const Strace_robot& r : run.robots)
                for (const Strace_step& t : r.steps)
                    if (why.empty() && (t.x < walls.MinEdge.X - margin || t.x > walls.MaxEdge.X + margin ||
                                        t.z < walls.MinEdge.Z - margin || t.z > walls.MaxEdge.Z + margin))
                        why = "it drives 2 m or more outside the walls";
        }
        if (!why.empty())
            warnings += "Replay: " + console_text(run_names_[k], 80) + " does not look like a run on " +
                        console_text(app.archive_path, 80) + "'s circuit (" + why + "); it plays anyway.\n";
        // Sensors the run recorded that this robot lacks: most likely another robot drove it.
        std::string missing;
        // The list of sensors belongs to the run, so its first robot speaks for the rest and the
        // warning comes once per run.
        for (const Sreplayed& p : robots_)
            if (p.run == &run) {
                missing = p.missing_sensors;
                break;
            }
        if (!missing.empty())
            warnings += "Replay: " + console_text(run_names_[k], 80) + " recorded sensors this robot does not have (" +
                        console_text(missing, 120) + "); give the run's robot with --robot.\n";
    }
    // Puts the robots at the clock's present moment, so that they do not stand at the archive's
    // start until the first frame.
    place();
}

void Creplay::match_sensors(Sreplayed& p) const
{
    const Strace& run = *p.run;
    const Crobot& r = *p.robot;
    auto lack = [&](const std::string& name) { p.missing_sensors += (p.missing_sensors.empty() ? "" : ", ") + name; };
    // The trace's further columns in their order, each read into the robot's sensor of that
    // name, kind and size.
    const std::vector<Strace_column_form>& forms = trace_forms_;
    // Offset of the current sensor within one step's values. It moves on past sensors the robot
    // lacks too, or later ones would read their neighbours' values: sizes 1, 36 and 2 lie at 0, 1
    // and 37.
    size_t at = 0;
    for (const Strace_sensor& c : run.sensors) {
        const auto s = std::find_if(r.sensors.begin(), r.sensors.end(), [&](const Csensor* s) {
            // `c.form` is an index into the same table of forms that `load()` handed to the trace
            // reader. The size has to agree as well, because `place()` copies that many values
            // straight into the sensor's readings.
            return s->name() == c.name && forms[c.form].kind == s->kind().word && s->size() == c.size;
        });
        if (s != r.sensors.end())
            p.recorded_sensors.emplace_back(*s, at);
        else
            lack(c.name);
        at += c.size;
    }
}

void Creplay::build_laps(Sreplayed& p, const Capp& app)
{
    const std::vector<Strace_step>& s = p.trace->steps;
    // Entry k is the time of the first step that shows at least k + 1 laps. Should the count jump
    // from 1 to 3 in one step, both new laps get that step's time, so the index still matches the
    // lap. `standing()` relies on there being an entry for each lap counted.
    for (size_t i = 0; i < s.size(); ++i)
        while (p.lap_done_ms.size() < s[i].laps)
            p.lap_done_ms.push_back(s[i].time_ms);
    if (p.lap_done_ms.empty())
        return;
    // Lap 1 started at the arch's gate: the last pass into it (the robot where the step
    // before left it) more than a second before lap 1 ended, as the lap timer counts.
    double first_start = s.front().time_ms;
    // Without a gate, lap 1 is timed from the robot's first step.
    if (app.lap_gate_node) {
        const f32 y = app.robot.start.position.Y;
        auto inside = [&](size_t i) { return inside_lap_gate(*app.lap_gate_node, core::vector3df(s[i].x, y, s[i].z)); };
        // A pass begins where step i - 1 is inside and step i - 2 is not, or does not exist. The
        // loop keeps going, so the last such pass wins. With lap 1 done at 30000, a pass at 2000
        // counts, while one at 29500 is too close to the end and is left out.
        for (size_t i = 1; i < s.size() && s[i].time_ms < p.lap_done_ms[0]; ++i)
            if (inside(i - 1) && (i < 2 || !inside(i - 2)) && s[i].time_ms + 1000u < p.lap_done_ms[0])
                first_start = s[i].time_ms;
    }
    for (size_t k = 0; k < p.lap_done_ms.size(); ++k) {
        const double from = k ? p.lap_done_ms[k - 1] : first_start;
        // Subtracts in whole milliseconds and turns to seconds last: 35250 less 2000 is 33250, or
        // 33.25 s.
        p.lap_s.push_back(static_cast<f32>(static_cast<u32>(p.lap_done_ms[k] - static_cast<u32>(from))) * 0.001f);
    }
}

// A binary search, so the steps have to be in time order. With steps at 0, 10 and 20, both 10 and
// 15 give index 1, and a time before 0 gives index 0.
size_t Creplay::index_at(const Strace_robot& r, double ms) const
{
    // The last step at or before `ms` (the first when none is).
    const auto after = std::upper_bound(r.steps.begin(), r.steps.end(), ms,
                                        [](double t, const Strace_step& s) { return t < s.time_ms; });
    return after == r.steps.begin() ? 0 : static_cast<size_t>(after - r.steps.begin()) - 1;
}

const Strace_step& Creplay::step_now(int i) const
{
    const Strace_robot& r = *robot(i).trace;
    return r.steps[index_at(r, time_)];
}

unsigned Creplay::laps_now(int i) const
{
    const Strace_robot& r = *robot(i).trace;
    // `step_now()` falls back to the first step before the robot's own recording begins, so that
    // case is answered here with no laps.
    return time_ < r.steps.front().time_ms ? 0 : step_now(i).laps;
}

// Holds the clock within the runs but places nothing; whoever needs the new poses at once calls
// `place()` after it.
void Creplay::seek(double ms) { time_ = std::min(end_, std::max(start_, ms)); }

void Creplay::place()
{
    for (int i = 0; i < size(); ++i) {
        Sreplayed& p = robots_[static_cast<size_t>(i)];
        const Strace_robot& tr = *p.trace;
        const size_t k = index_at(tr, time_);
        const Strace_step& a = tr.steps[k];
        // On the last step the robot is blended with itself, so one whose run ended early stays
        // where it finished.
        const Strace_step& b = k + 1 < tr.steps.size() ? tr.steps[k + 1] : a;
        f32 t = 0;
        // The tests avoid a division by zero for two steps of equal time and leave t at 0 before
        // the first step. Between steps at 1000 and 1020, a clock at 1005 gives 0.25.
        if (b.time_ms > a.time_ms && time_ > a.time_ms)
            t = static_cast<f32>((time_ - a.time_ms) / (b.time_ms - a.time_ms));
        t = std::min(1.0f, std::max(0.0f, t));
        Crobot& r = *p.robot;
        // The trace has no height, so the robot keeps that of its start.
        r.set_pose(core::vector3df(mix(a.x, b.x, t), r.start.position.Y, mix(a.z, b.z, t)),
                   core::vector3df(0, mix_heading(a.heading, b.heading, t), 180));
        // The parent goes first, as the children's absolute positions are worked out from its own.
        r.robot_node->updateAbsolutePosition();
        for (scene::ISceneNode* child : r.robot_node->getChildren())
            child->updateAbsolutePosition();
        // What the run showed at this step: speed, motion, commands, lap times, sensors.
        const f32 steering = mix(a.steering, b.steering, t);
        r.front_wheel_animator_1->steering = steering;
        r.front_wheel_animator_2->steering = steering;
        // A sliding robot's wheels stood at the model's angle.
        const f32 wheel_deg = p.run->slides ? mix(a.steer_angle, b.steer_angle, t) : 45 * steering;
        r.state.motion.sliding.steer_angle = static_cast<double>(wheel_deg) * (core::PI64 / 180);
        r.front_wheel_node_1->setRotation(core::vector3df(90, -wheel_deg, 0));
        r.front_wheel_node_2->setRotation(core::vector3df(90, -wheel_deg, 0));
        // From here on the values are those of the recorded step, not blended: the display shows
        // what the robot had at that step.
        r.robot_animator->speed = a.speed;
        r.robot_animator->yaw_rate = a.yaw_rate;
        r.robot_animator->steering = a.steering;
        r.robot_animator->throttle = a.throttle;
        const Strace_step& before = k ? tr.steps[k - 1] : a;
        // The change since the step before, per second: from 1000 to 1010 within 10 ms gives 1000.
        // The first step has none before it and gives 0.
        r.robot_animator->acceleration =
            a.time_ms > before.time_ms ? (a.speed - before.speed) * 1000.0f / static_cast<f32>(a.time_ms - before.time_ms)
                                       : 0.0f;
        const unsigned laps = laps_now(i);
        r.lap_count = laps;
        // Rebuilt at each call, since the clock may have gone back past a finished lap. A best
        // time of 0 means no lap yet.
        r.lap_times.set_used(0);
        r.best_lap_time = 0;
        for (unsigned l = 0; l < laps && l < p.lap_s.size(); ++l) {
            r.lap_times.push_back(p.lap_s[l]);
            if (r.best_lap_time == 0 || p.lap_s[l] < r.best_lap_time)
                r.best_lap_time = p.lap_s[l];
        }
        if (r.lidar_left)
            r.lidar_left->distance = a.left;
        if (r.lidar_right)
            r.lidar_right->distance = a.right;
        if (r.lidar_front)
            r.lidar_front->distance = a.front;
        if (r.lidar_top)
            r.lidar_top->distance = a.top;
        // A described robot's further sensors, as the run recorded them.
        const size_t stride = p.run->sensor_count();
        // The values of all steps lie in one row, `stride` to a step: with 3 values, step 4 begins
        // at 12. `s.second` is the offset within the step that `match_sensors()` found.
        const float* values = stride ? &tr.sensors[k * stride] : nullptr;
        for (const auto& s : p.recorded_sensors)
            std::copy_n(values + s.second, s.first->size(), s.first->readings());
    }
}

Sframe_commands Creplay::frame(u32 real_now)
{
    // The first frame only takes the time, or all the time since the timer began would count as
    // played.
    if (!clock_started_) {
        clock_started_ = true;
        last_real_ = real_now;
    }
    if (!paused_) {
        // The unsigned difference stays right when the timer wraps. A frame of 16 ms at x4 moves
        // the clock on by 64 ms.
        time_ += static_cast<double>(real_now - last_real_) * speed();
        if (time_ >= end_) {
            time_ = end_;
            paused_ = true;
        }
    }
    // Set while paused too, so the length of a pause is not added when play goes on.
    last_real_ = real_now;
    // Read as a signed difference, the comparison holds even when the timer wraps between the key
    // and this frame.
    if (!notice.empty() && static_cast<s32>(real_now - notice_until_) > 0)
        notice.clear();
    place();
    // The HUD follows the robot the on-board camera rides on.
    const int i = app_ ? std::min(std::max(app_->onboard_robot, 0), size() - 1) : 0;
    // The HUD's values sit in the application's own robot, so another robot's are copied over
    // them. This has to follow `place()`, which writes robot 0's own values there each time.
    if (app_ && i > 0) {
        // Field by field: an animator's copy would take its reference count too.
        const Crobot_animator& from = *robots_[static_cast<size_t>(i)].robot->robot_animator;
        Crobot_animator& to = *app_->robot.robot_animator;
        to.speed = from.speed;
        to.yaw_rate = from.yaw_rate;
        to.acceleration = from.acceleration;
        to.steering = from.steering;
        to.throttle = from.throttle;
        const Crobot& shown = *robots_[static_cast<size_t>(i)].robot;
        app_->robot.lap_times = shown.lap_times;
        app_->robot.best_lap_time = shown.best_lap_time;
        app_->robot.lap_count = shown.lap_count;
    }
    const Strace_step& s = step_now(i);
    return {s.steering, s.throttle};
}

bool Creplay::key(EKEY_CODE key)
{
    const u32 now = app_ && app_->device ? app_->device->getTimer()->getTime() : 0;
    auto say = [&](const char* text) {
        notice = text;
        // `frame()` clears the notice by the time it is given, so that has to come from the same
        // timer as `now`.
        notice_until_ = now + 3000;
    };
    switch (key) {
    case KEY_SPACE:
        if (paused_ && time_ >= end_)
            time_ = start_; // played to the end: again from the start
        paused_ = !paused_;
        return true;
    case KEY_LEFT:
    case KEY_RIGHT: {
        // A single step would be lost at once if the clock kept running.
        paused_ = true;
        const Strace_robot& r = *robot(app_ ? std::min(std::max(app_->onboard_robot, 0), size() - 1) : 0).trace;
        const auto& s = r.steps;
        // Steps are those of the robot with the on-board camera, and both searches skip the step
        // the clock stands on. With steps at 0, 10 and 20, a clock at 15 goes to 20 or 10, and one
        // at 10 goes to 20 or 0. At either end nothing moves.
        if (key == KEY_RIGHT) {
            const auto next = std::upper_bound(s.begin(), s.end(), time_,
                                               [](double t, const Strace_step& x) { return t < x.time_ms; });
            if (next != s.end())
                seek(next->time_ms);
        } else {
            const auto at = std::lower_bound(s.begin(), s.end(), time_,
                                             [](const Strace_step& x, double t) { return x.time_ms < t; });
            if (at != s.begin())
                seek(std::prev(at)->time_ms);
        }
        return true;
    }
    case KEY_PLUS:
    case KEY_ADD:
        // Each press doubles or halves the speed until the limit, where it stays.
        speed_ = std::min(fastest, speed_ + 1);
        return true;
    case KEY_MINUS:
    case KEY_SUBTRACT:
        speed_ = std::max(slowest, speed_ - 1);
        return true;
    case KEY_HOME:
        // Leaves pause as it is: a playing replay goes on from the start.
        seek(start_);
        return true;
    case KEY_KEY_N: {
        double at = 0;
        if (next_contact(at)) {
            seek(at);
            paused_ = true;
        } else {
            say("no further contact");
        }
        return true;
    }
    default:
        return false;
    }
}

// Leaves `ms` untouched when it returns false.
bool Creplay::next_contact(double& ms) const
{
    bool found = false;
    for (const Sreplayed& p : robots_) {
        const auto& s = p.trace->steps;
        for (size_t k = 0; k < s.size(); ++k) {
            const bool touching = s[k].contact || s[k].robot_contact;
            // Wall and robot contact count as one, so going from one straight to the other is no
            // new start. Contact at a robot's very first step is one.
            const bool before = k && (s[k - 1].contact || s[k - 1].robot_contact);
            // The small margin keeps a clock that stands on a contact, as after the N key, from
            // finding the same one again.
            if (touching && !before && s[k].time_ms > time_ + 1e-6) {
                if (!found || s[k].time_ms < ms)
                    ms = s[k].time_ms;
                found = true;
                // The steps are in time order, so a robot's first hit is its earliest; the robots
                // are then compared. At 5000, hits at 8000 and 6500 give 6500.
                break;
            }
        }
    }
    return found;
}

Srace_standing Creplay::standing(int i) const
{
    const unsigned laps = laps_now(i);
    return {laps, laps ? robot(i).lap_done_ms[laps - 1] : 0u};
}

std::vector<int> Creplay::standings() const
{
    std::vector<Srace_standing> field;
    // Filled in robot order, so a place in `field` is the robot's index.
    for (int i = 0; i < size(); ++i)
        field.push_back(standing(i));
    return race_order(field);
}

std::wstring Creplay::status_line() const
{
    wchar_t line[160];
    const double factor = speed();
    wchar_t speed_text[16];
    // Slower speeds are shown by their inverse: 0.125 gives 8, written as "x1/8". The 0.5 rounds
    // to the nearest whole number.
    if (factor >= 1)
        std::swprintf(speed_text, 16, L"x%d", static_cast<int>(factor));
    else
        std::swprintf(speed_text, 16, L"x1/%d", static_cast<int>(1 / factor + 0.5));
    // The run's own clock, as its summary and console lines count it.
    const int shown = app_ ? std::min(std::max(app_->onboard_robot, 0), size() - 1) : 0;
    const Strace_step& now = step_now(shown);
    const char* touching = now.contact && now.robot_contact ? "  wall and robot contact"
                           : now.contact                     ? "  wall contact"
                           : now.robot_contact               ? "  robot contact"
                                                             : "";
    // `%ls` takes wide text and `%s` narrow text. The notice is cut at 40 bytes to keep the line
    // within its buffer.
    std::swprintf(line, 160, L"Replay %.2f s / %.2f s  %ls%ls%s%s%.40s", time_ / 1000.0, end_ / 1000.0, speed_text,
                  paused_ ? L"  paused" : L"", touching, notice.empty() ? "" : "  ", notice.c_str());
    return line;
}

bool Creplay::write_mcap(Capp& app, const std::string& path, std::string& error)
{
    std::vector<const Srobot_description*> robots;
    for (const Sreplayed& p : robots_)
        robots.push_back(&p.robot->description());
    Crun_mcap mcap;
    if (!mcap.open(path, app.touched_elements(), robots, error))
        return false;
    // Each robot's first scanner among the values a step of its run recorded.
    const std::vector<Strace_column_form> forms = trace_column_forms();
    // -1 means that the run recorded no scan that fits this robot.
    std::vector<long> scan_at(robots_.size(), -1);
    std::vector<size_t> scan_size(robots_.size(), 0);
    for (size_t r = 0; r < robots_.size(); ++r) {
        size_t at = 0;
        for (const Strace_sensor& s : robots_[r].run->sensors) {
            // The size has to equal the beam count of the robot's first scanner; a scanner of
            // another size is passed over, but its values still count towards the offset.
            if (scan_at[r] < 0 && s.form < forms.size() && forms[s.form].kind == "scanner" && !robots[r]->scanners.empty() &&
                static_cast<int>(s.size) == robots[r]->scanners[0].beams) {
                scan_at[r] = static_cast<long>(at);
                scan_size[r] = s.size;
            }
            at += s.size;
        }
    }
    // Every recorded time, each robot at its last step at or before it.
    std::vector<std::uint32_t> times;
    for (const Sreplayed& p : robots_)
        for (const Strace_step& s : p.trace->steps)
            times.push_back(s.time_ms);
    // Merges the robots' times into one row without repeats: 0, 10, 20 and 0, 15 give 0, 10, 15,
    // 20.
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    std::vector<size_t> next(robots_.size(), 0);
    Cprogress progress("zurido: MCAP", (end_ms() - start_ms()) / 1000.0, "s of the runs");
    for (const std::uint32_t t : times) {
        progress.show((t - start_ms()) / 1000.0);
        Crun_mcap::Sstep s = mcap.blank();
        s.now = t;
        s.robots.resize(robots_.size());
        for (size_t r = 0; r < robots_.size(); ++r) {
            const std::vector<Strace_step>& steps = robots_[r].trace->steps;
            // The times only rise, so each robot's index only moves forward and no search is
            // needed. At 15, a robot with steps at 0, 10 and 20 stands at 10; before its own first
            // step it waits there.
            while (next[r] + 1 < steps.size() && steps[next[r] + 1].time_ms <= t)
                ++next[r];
            const Strace_step& st = steps[next[r]];
            Crun_mcap::Srobot_step& o = s.robots[r];
            // Millimetres become metres and the trace's z becomes y. The heading goes to radians
            // with half a turn added: 90 degrees gives about 4.71.
            o.x = st.x / 1000.0;
            o.y = st.z / 1000.0;
            o.yaw = st.heading * core::DEGTORAD64 + core::PI64;
            o.scan.clear();
            const size_t per_step = robots_[r].run->sensor_count();
            // A scan goes out only at a time this robot has a step of its own, so times that come
            // from other robots do not repeat it.
            if (scan_at[r] >= 0 && st.time_ms == t) {
                const float* v = robots_[r].trace->sensors.data() + next[r] * per_step + static_cast<size_t>(scan_at[r]);
                o.scan.assign(v, v + scan_size[r]);
            }
            const std::vector<f32>& lap_s = robots_[r].lap_s;
            // The last lap's time, or 0 before the first lap is done: with 2 laps it is
            // `lap_s[1]`.
            mcap.note(r, o, st.laps, st.laps >= 1 && st.laps <= lap_s.size() ? lap_s[st.laps - 1] : 0, st.contact,
                      st.robot_contact);
        }
        mcap.push(std::move(s));
    }
    return mcap.close(error);
}

bool Creplay::film(Capp& app, const Svideo_options& v, Cvideo_writer& video, std::string& error)
{
    const int w = static_cast<int>(v.width), h = static_cast<int>(v.height);
    Cvideo_frames frames(*app.pictures, video, w, h, app.twin_device(core::dimension2du(v.width, v.height)));
    // Frame k shows the runs at k/30 s of their clock, from their start to their end.
    Cprogress progress("zurido: video", (end_ms() - start_ms()) / 1000.0, "s of the runs");
    for (long long k = 0; !stop_requested(); ++k) {
        // Worked out from k each time, so rounding does not add up: frame 45 is at 1500 ms. A
        // frame exactly at the end is still drawn, so a run of 1000 ms gives 31.
        const double t = start_ms() + static_cast<double>(k) * 1000.0 / video_fps;
        progress.show((t - start_ms()) / 1000.0);
        if (t > end_ms())
            break;
        seek(t);
        place();
        for (Sreplayed& p : robots_)
            p.robot->robot_node->updateAbsolutePosition();
        // `v.robot` has to be an index into `robots_`. A frame that cannot be added ends the loop.
        if (!frames.add(app.video_view(*robots_[v.robot].robot, v.view, w, h)))
            break;
    }
    // Flushing comes before the file is closed. `finish()` stands first in the condition so that
    // it runs even when the flush failed, and also after a stop request.
    const bool flushed = frames.flush();
    return video.finish(error) && flushed;
}
