#include "app/race.h"

#include "sim/camera.h"
#include "base/console_text.h"

#include "app/runner.h"
#include "app/trace.h"
#include "sim/race_rules.h"
#include "sim/lidar_animator.h"
#include "sim/robot_animator.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

using namespace irr;

namespace {

// Beside and behind: room for a robot (about 300 by 200 mm as assembled) and a gap.
constexpr f32 grid_side_mm = 400;
constexpr f32 grid_row_mm = 1000;

const video::SColor palette[Crace::max_robots] = {
    video::SColor(255, 0, 0, 0),       video::SColor(255, 220, 30, 30),   video::SColor(255, 30, 90, 230),
    video::SColor(255, 30, 170, 60),   video::SColor(255, 250, 150, 0),   video::SColor(255, 150, 50, 200),
    video::SColor(255, 0, 190, 200),   video::SColor(255, 230, 60, 180),  video::SColor(255, 240, 220, 30),
    video::SColor(255, 120, 70, 20),   video::SColor(255, 255, 255, 255), video::SColor(255, 120, 120, 120),
    video::SColor(255, 110, 200, 40),  video::SColor(255, 20, 40, 120),   video::SColor(255, 250, 130, 130),
    video::SColor(255, 0, 110, 100),
};

} // namespace

video::ITexture* robot_colour_texture(video::IVideoDriver* driver, int index)
{
    const std::string name = "robot colour " + std::to_string(index);
    if (video::ITexture* t = driver->findTexture(name.c_str()))
        return t;
    video::IImage* image = driver->createImage(video::ECF_A8R8G8B8, core::dimension2du(2, 2));
    if (!image)
        return nullptr;
    image->fill(Crace::colour(index));
    video::ITexture* texture = driver->addTexture(name.c_str(), image);
    image->drop();
    return texture;
}

namespace {

// Where the grid's rows stand: robot 0's place, then every `grid_row_mm` back along the middle
// of the corridor, found by walking back in small steps and centring between the walls seen
// to each side at the lidars' height.
std::vector<Srobot_start> grid_line(const Capp& app, int rows)
{
    std::vector<Srobot_start> out(1, app.start);
    const f32 y = app.lidar_left_node ? app.lidar_left_node->getAbsolutePosition().Y : app.start.position.Y;
    const f32 h0 = app.start.rotation_y * core::DEGTORAD;
    core::vector3df back(std::cos(h0), 0, std::sin(h0)); // against the travel direction
    core::vector3df p = app.start.position;
    const f32 step = 25;
    f32 walked = 0;
    auto wall_at = [&](const core::vector3df& from, const core::vector3df& dir, f32& distance) {
        core::line3df ray(core::vector3df(from.X, y, from.Z), core::vector3df(from.X, y, from.Z) + dir * 4000);
        core::vector3df hit;
        core::triangle3df triangle;
        if (!app.collision_manager || !app.border_node ||
            !app.collision_manager->getSceneNodeAndCollisionPointFromRay(ray, hit, triangle,
                                                                        category_rule(Ecategory::wall).node_id, 0, false))
            return false;
        distance = core::vector3df(hit.X - ray.start.X, 0, hit.Z - ray.start.Z).getLength();
        return true;
    };
    while (static_cast<int>(out.size()) < rows) {
        core::vector3df previous = p;
        p += back * step;
        walked += step;
        const core::vector3df side(-back.Z, 0, back.X);
        f32 a = 0, b = 0;
        if (wall_at(p, side, a) && wall_at(p, -side, b))
            p += side * ((a - b) * 0.25f); // halfway to the middle each step: no overshoot
        core::vector3df d = p - previous;
        d.Y = 0;
        if (d.getLengthSQ() > 0)
            back = (back * 3 + d.normalize()).normalize();
        if (walked >= grid_row_mm * static_cast<f32>(out.size())) {
            Srobot_start at;
            at.position = core::vector3df(p.X, app.start.position.Y, p.Z);
            at.rotation_y = std::atan2(back.Z, back.X) * core::RADTODEG;
            out.push_back(at);
        }
    }
    return out;
}

// The nodes a beam can hit (those with a triangle selector: the track) move under one node at
// the origin, where they keep their places, so that a beam's query walks them and no robot's
// nodes. Returns that node (the same one when called again).
scene::ISceneNode* gather_track(Capp& app)
{
    scene::ISceneNode* root = app.smgr->getRootSceneNode();
    scene::ISceneNode* hittable = nullptr;
    for (scene::ISceneNode* n : root->getChildren())
        if (n->getName() && std::strcmp(n->getName(), "hittable") == 0)
            hittable = n;
    if (!hittable) {
        hittable = app.smgr->addEmptySceneNode(root);
        hittable->setName("hittable");
    }
    std::vector<scene::ISceneNode*> track;
    for (scene::ISceneNode* n : root->getChildren())
        if (n->getTriangleSelector())
            track.push_back(n);
    for (scene::ISceneNode* n : track)
        n->setParent(hittable);
    hittable->updateAbsolutePosition();
    for (scene::ISceneNode* n : hittable->getChildren())
        n->updateAbsolutePosition();
    return hittable;
}

// The world of `app`'s run, as its track, placement and robot stand.
std::shared_ptr<const Sworld> make_world(Capp& app, std::shared_ptr<const Ccentre_line> centre_line)
{
    auto w = std::make_shared<Sworld>();
    w->collision = app.collision_manager;
    w->hittable = gather_track(app);
    w->walls = app.touched_elements();
    w->arch = app.arch_node;
    w->start = app.start;
    w->robot = app.described();
    w->centre_line = std::move(centre_line);
    return w;
}

} // namespace

// Threads that run parts of a job and wait for the next; part 0 runs on the caller's thread.
// A step of a batch lasts well under a millisecond: the threads look for the next job for a
// while before they sleep, as a wake-up costs about as much as the work.
class Crace::Cworkers {
public:
    explicit Cworkers(int threads)
    {
        for (int i = 1; i < threads; ++i)
            threads_.emplace_back([this, i] { work(i); });
    }
    ~Cworkers()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            ++generation_;
        }
        wake_.notify_all();
        for (std::thread& t : threads_)
            t.join();
    }
    int parts() const { return static_cast<int>(threads_.size()) + 1; }
    void run(const std::function<void(int)>& job)
    {
        start(job);
        job(0);
        wait();
    }
    /// The other threads' parts of `job` (which must live until `wait`), without waiting.
    void start(const std::function<void(int)>& job)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = &job;
            left_ = static_cast<int>(threads_.size());
            ++generation_;
        }
        wake_.notify_all();
    }
    void wait()
    {
        for (int spin = 0; spin < spin_limit && left_.load() > 0; ++spin)
            std::this_thread::yield();
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return left_.load() == 0; });
        job_ = nullptr;
    }

private:
    static constexpr int spin_limit = 20000;
    void work(int part)
    {
        unsigned long long seen = 0;
        for (;;) {
            for (int spin = 0; spin < spin_limit && generation_.load() == seen; ++spin)
                std::this_thread::yield();
            const std::function<void(int)>* job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return generation_.load() != seen; });
                if (stop_)
                    return;
                seen = generation_.load();
                job = job_;
            }
            (*job)(part);
            std::lock_guard<std::mutex> lock(mutex_);
            if (--left_ == 0)
                done_.notify_one();
        }
    }
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    const std::function<void(int)>* job_ = nullptr;
    std::atomic<unsigned long long> generation_{0};
    std::atomic<int> left_{0};
    bool stop_ = false;
};

Crace::Crace() = default;
Crace::~Crace() = default;

void Crace::set_threads(int threads)
{
    workers_.reset();
    if (threads > 1)
        workers_.reset(new Cworkers(threads));
}

void Crace::begin_look_ahead()
{
    looking_ahead_ = apart_;
    next_look_ahead_ = 0;
    if (!looking_ahead_ || !workers_)
        return;
    // The other threads take it, a robot at a time, while this one waits for the answer. They
    // let others run now and then: the client, or this thread with the answer, may be waiting
    // for their core.
    if (!look_ahead_job_)
        look_ahead_job_ = [this](int) {
            for (int i; (i = next_look_ahead_++) < size();) {
                robot(i).look_ahead();
                if (i % 8 == 7)
                    std::this_thread::yield();
            }
        };
    workers_->start(look_ahead_job_);
}

bool Crace::look_ahead_one()
{
    if (!looking_ahead_ || workers_)
        return false;
    const int i = next_look_ahead_++;
    if (i < size())
        robot(i).look_ahead();
    return i + 1 < size();
}

void Crace::end_look_ahead()
{
    if (!looking_ahead_)
        return;
    looking_ahead_ = false;
    // No robot more: the step measures those not looked ahead for as always, and a restore
    // needs none of it.
    next_look_ahead_ = size();
    if (workers_)
        workers_->wait();
}

void Crace::step_apart(u32 now)
{
    const int n = size();
    lap_lines_.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        entries_[static_cast<size_t>(i)].robot->lap_output = &lap_lines_[static_cast<size_t>(i)];
    // Each robot alone: its frame and its wall contact touch nothing another robot touches.
    auto one = [&](int i) {
        Sentry& e = entries_[static_cast<size_t>(i)];
        e.commands = e.robot->step(now, *world_);
        e.wall = walls_[static_cast<size_t>(i)].measure();
        record_progress(e);
    };
    if (workers_) {
        const int parts = workers_->parts();
        workers_->run([&](int part) {
            for (int i = part; i < n; i += parts)
                one(i);
        });
    } else {
        for (int i = 0; i < n; ++i)
            one(i);
    }
    for (int i = 0; i < n; ++i) {
        Sentry& e = entries_[static_cast<size_t>(i)];
        std::string& lines = lap_lines_[static_cast<size_t>(i)];
        if (!lines.empty()) {
            console_write(lines.c_str());
            lines.clear();
        }
        record_wall(e, now);
    }
}

video::SColor Crace::colour(int index)
{
    const unsigned i = static_cast<unsigned>(index);
    if (i < max_robots)
        return palette[i];
    // Beyond the palette (a replay of many robots): hues a golden angle apart, bright and
    // saturated enough to tell from the track and from black, alternating in lightness.
    const double hue = std::fmod(i * 137.50776, 360.0) / 60.0;
    const double value = i % 2 ? 0.95 : 0.7, saturation = (i / 2) % 2 ? 0.55 : 0.9;
    const double chroma = value * saturation, x = chroma * (1 - std::fabs(std::fmod(hue, 2.0) - 1));
    double r = 0, g = 0, b = 0;
    switch (static_cast<int>(hue) % 6) {
    case 0: r = chroma, g = x; break;
    case 1: r = x, g = chroma; break;
    case 2: g = chroma, b = x; break;
    case 3: g = x, b = chroma; break;
    case 4: r = x, b = chroma; break;
    default: r = chroma, b = x; break;
    }
    const double m = value - chroma;
    auto byte = [&](double c) { return static_cast<u32>(std::lround((c + m) * 255)); };
    return video::SColor(255, byte(r), byte(g), byte(b));
}

std::string Crace::telemetry_path(const std::string& robot0, int index)
{
    struct stat st;
    if (index == 0 || (::stat(robot0.c_str(), &st) == 0 && !S_ISREG(st.st_mode)))
        return robot0;
    const size_t slash = robot0.find_last_of('/');
    size_t dot = robot0.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1 || dot == 0)
        dot = robot0.size();
    return robot0.substr(0, dot) + "_robot" + std::to_string(index) + robot0.substr(dot);
}

void Crace::measure_progress(std::shared_ptr<const Ccentre_line> line)
{
    if (!world_) // no robots yet
        return;
    auto w = std::make_shared<Sworld>(*world_);
    w->centre_line = std::move(line);
    world_ = std::move(w);
    for (Sentry& e : entries_) {
        e.start_hint = -1;
        if (world_->centre_line) {
            const core::vector3df& p = e.robot->start.position;
            world_->centre_line->locate(p.X, p.Z, e.start_hint);
        }
        e.progress_hint = e.start_hint;
    }
}

bool Crace::build(Capp& app, int count, std::string& error, bool open_files)
{
    app_ = &app;
    world_ = make_world(app, nullptr);
    entries_.clear();
    owned_.clear();
    walls_.clear();
    count = std::max(1, std::min(count, max_robots));
    entries_.resize(1);
    entries_[0].robot = &app;
    entries_[0].name = "Robot 0";
    entries_[0].telemetry_path = app.telemetry_path;
    walls_.push_back(robot_wall_contact(app, world_->walls));
    if (count == 1) {
        // Alone, the robot sees what it always sees; its beams just skip its own nodes.
        app.see_robots(nullptr, -1, world_->hittable);
        return true;
    }

    // The grid follows the corridor back from robot 0's place: a column on robot 0's line and
    // one beside it, on whichever side has room, each robot facing the way the track runs.
    const std::vector<Srobot_start> line = grid_line(app, (count - 1) / 2 + 1);
    auto place = [&](int i, f32 side_sign) {
        Srobot_start at = line[static_cast<size_t>(i / 2)];
        if (i % 2) {
            const f32 h = at.rotation_y * core::DEGTORAD;
            // To the left of the travel direction (-cos h, -sin h) is (-sin h, cos h)... on a
            // ground seen from above with z up; the sign only picks the side.
            at.position += core::vector3df(-std::sin(h), 0, std::cos(h)) * (grid_side_mm * side_sign);
        }
        return at;
    };
    for (int i = 1; i < count; ++i)
        add_robot(place(i, 1));

    auto touches = [&](int i) { return walls_[static_cast<size_t>(i)].measure().contact; };
    auto first_touching = [&] {
        for (int i = 1; i < count; ++i)
            if (touches(i))
                return i;
        return 0;
    };
    int touching = first_touching();
    if (touching) {
        for (int i = 1; i < count; i += 2)
            robot(i).place(place(i, -1));
        touching = first_touching();
    }
    if (touching)
        error = "a grid of " + std::to_string(count) + " robots does not fit between the walls behind the start (robot " +
                std::to_string(touching) + " would touch a wall)";
    const bool fits = touching == 0;
    // Measuring moved the walls' search state: start every robot's afresh.
    std::vector<Cwall_contact> fresh;
    for (int i = 0; i < count; ++i) {
        fresh.push_back(robot_wall_contact(robot(i), world_->walls));
        fresh.back().share_field(walls_[0]);
    }
    walls_.swap(fresh);
    if (!fits)
        return false;

    for (int i = 1; i < count; ++i) {
        entry(i).telemetry_path = telemetry_path(app.telemetry_path, i);
        if (open_files && !open_telemetry(i, error))
            return false;
    }
    // The on-board camera follows its robot after the robot has moved in the frame's animation
    // pass, whichever robot it rides on: it goes after the robots added here.
    if (app.onboard_camera)
        app.onboard_camera->setParent(app.smgr->getRootSceneNode());
    shapes_.resize(count);
    for (int i = 0; i < count; ++i)
        robot(i).see_robots(&shapes_, i, world_->hittable);
    capture();
    return true;
}

void Crace::seed_lidars(std::uint64_t seed)
{
    for (int i = 1; i < size(); ++i) {
        Crobot& r = robot(i);
        if (apart_) {
            r.seed_noise(seed + static_cast<unsigned>(i)); // as a run alone with that seed
            continue;
        }
        const std::vector<Clidar_noise*> streams = r.noise_streams();
        // The design's four streams a robot; a robot of more sensors takes as many.
        const unsigned stride = static_cast<unsigned>(std::max<size_t>(4, streams.size()));
        for (unsigned k = 0; k < streams.size(); ++k) {
            streams[k]->state = lidar_seed_state(seed, stride * static_cast<unsigned>(i) + k);
            streams[k]->has_cached = false;
        }
    }
}

bool Crace::build_apart(Capp& app, int count, std::string& error, bool open_files)
{
    if (!build(app, 1, error, open_files))
        return false;
    apart_ = true;
    count = std::max(1, std::min(count, max_batch));
    for (int i = 1; i < count; ++i) {
        // A batch robot looks like a lone robot: what its own cameras see of its body too.
        add_robot(world_->start, app.driver->getTexture("black.bmp")).see_robots(nullptr, -1, world_->hittable);
        entry(i).telemetry_path = telemetry_path(app.telemetry_path, i);
        if (open_files && !open_telemetry(i, error))
            return false;
    }
    return true;
}

Crobot& Crace::add_robot(const Srobot_start& at, video::ITexture* look)
{
    const int i = size();
    owned_.emplace_back(new Crobot());
    Crobot& r = *owned_.back();
    r.build(app_->smgr, look ? look : robot_colour_texture(app_->driver, i % max_robots), world_->collision, at,
            world_->robot);
    r.robot_node->setID(0); // picked by no ray query: only tracks are
    r.lap_prefix = "Robot " + std::to_string(i) + ": ";
    r.reset_laps(0);
    r.autopilot = &built_in_;
    entries_.emplace_back();
    entries_.back().robot = &r;
    entries_.back().name = "Robot " + std::to_string(i);
    walls_.push_back(robot_wall_contact(r, world_->walls));
    // One distance field for all: the robots are alike.
    walls_.back().share_field(walls_[0]);
    return r;
}

bool Crace::open_telemetry_files(std::string& error)
{
    if (!app_->telemetry_file && !app_->open_telemetry())
        return false;
    for (int i = 1; i < size(); ++i)
        if (!entry(i).robot->telemetry_file && !open_telemetry(i, error))
            return false;
    return true;
}

bool Crace::open_telemetry(int i, std::string& error)
{
    Sentry& e = entry(i);
    e.robot->telemetry_file = app_->filesystem->createAndWriteFile(e.telemetry_path.c_str(), false);
    if (e.robot->telemetry_file)
        return true;
    error = "cannot create the telemetry file " + e.telemetry_path + " (" + std::strerror(errno) + ")";
    return false;
}

void Crace::record_wall(Sentry& e, u32 now)
{
    if (e.wall.contact) {
        ++e.wall_steps;
        if (e.first_wall_ms < 0)
            e.first_wall_ms = now;
    }
    e.min_wall_clearance = std::min(e.min_wall_clearance, e.wall.clearance);
}

void Crace::record_progress(Sentry& e) const
{
    if (!world_->centre_line)
        return;
    const core::vector3df p = e.robot->robot_node->getAbsolutePosition();
    e.progress = world_->centre_line->locate(p.X, p.Z, e.progress_hint);
}

void Crace::put_back(int i, u32 now)
{
    robot(i).reset_to_rest(now);
    // Near its start again: its wall contact and its search along the centre line start there.
    if (static_cast<size_t>(i) < walls_.size())
        walls_[static_cast<size_t>(i)].forget();
    entry(i).progress_hint = entry(i).start_hint;
}

void Crace::each_robot(const std::vector<int>& robots, const std::function<void(int)>& touch)
{
    // A few robots are not worth waking the other threads for.
    if (!workers_ || robots.size() < 16) {
        for (int i : robots)
            touch(i);
        return;
    }
    const bool zero = std::find(robots.begin(), robots.end(), 0) != robots.end();
    std::atomic<size_t> next{0};
    workers_->run([&](int part) {
        if (part == 0 && zero)
            touch(0);
        for (size_t k; (k = next++) < robots.size();)
            if (robots[k] != 0)
                touch(robots[k]);
    });
}

void Crace::capture()
{
    if (size() < 2)
        return;
    for (int i = 0; i < size(); ++i) {
        const scene::ISceneNode* parts[Crobot::max_parts];
        const int n = robot(i).parts(parts);
        shapes_.capture(i, parts, n);
    }
}

void Crace::measure(u32 now)
{
    for (int i = 0; i < size(); ++i) {
        Sentry& e = entries_[static_cast<size_t>(i)];
        e.wall = walls_[static_cast<size_t>(i)].measure();
        record_wall(e, now);
        record_progress(e);
    }
    if (size() < 2 || apart_)
        return;
    capture();
    shapes_.measure(readings_);
    for (int i = 0; i < size(); ++i) {
        Sentry& e = entries_[static_cast<size_t>(i)];
        e.robot_reading = readings_[static_cast<size_t>(i)];
        e.min_robot_clearance = std::min(e.min_robot_clearance, e.robot_reading.clearance);
        if (e.robot_reading.contact) {
            ++e.robot_steps;
            if (e.first_robot_ms < 0)
                e.first_robot_ms = now;
            const int other = e.robot_reading.nearest;
            if (std::find(e.touched.begin(), e.touched.end(), other) == e.touched.end()) {
                e.touched.push_back(other);
                std::sort(e.touched.begin(), e.touched.end());
            }
        }
    }
}

void Crace::step(u32 now)
{
    if (apart_) {
        step_apart(now);
        return;
    }
    // Every robot alike, robot 0 too: lap gate, commands, motion and sensors, telemetry.
    for (int i = 0; i < size(); ++i) {
        entries_[static_cast<size_t>(i)].commands = robot(i).step(now, *world_);
        if (robot(i).step_held())
            return; // the run goes back to a saved state: nothing moved
    }
    measure(now);
}

void Crace::command_others(u32 now)
{
    for (int i = 1; i < size(); ++i) {
        Crobot& r = robot(i);
        r.check_lap_gate(now, world_->arch);
        entries_[static_cast<size_t>(i)].commands = r.command(now);
    }
}

void Crace::move_others(u32 now)
{
    for (int i = 1; i < size(); ++i)
        robot(i).move_and_measure(now);
}

void Crace::finish_frame(u32 now)
{
    for (int i = 1; i < size(); ++i) {
        const Sframe_commands& c = entries_[static_cast<size_t>(i)].commands;
        robot(i).write_telemetry(now, c.steering, c.throttle);
    }
    if (size() > 1)
        measure(now);
}

Crace::Sstate Crace::save_state() const
{
    Sstate s;
    for (const Sentry& e : entries_)
        s.robots.push_back(e.robot->save_state());
    s.entries = entries_;
    s.flag = flag_;
    s.flag_ms = flag_ms_;
    return s;
}

void Crace::restore_state(const Sstate& s)
{
    for (size_t i = 0; i < entries_.size() && i < s.robots.size(); ++i)
        entries_[i].robot->restore_state(s.robots[i]);
    for (size_t i = 0; i < entries_.size() && i < s.entries.size(); ++i) {
        Crobot* robot = entries_[i].robot; // the entry's robot stays this race's own
        entries_[i] = s.entries[i];
        entries_[i].robot = robot;
    }
    flag_ = s.flag;
    flag_ms_ = s.flag_ms;
    // The others' shapes as the robots stand now, for the next step's beams.
    capture();
}

void Crace::engage_all(u32 now)
{
    for (int i = 1; i < size(); ++i)
        if (!entry(i).retired)
            robot(i).engage_autopilot(now);
}

void Crace::retire(int i, const std::string& reason)
{
    Sentry& e = entry(i);
    if (e.retired)
        return;
    e.retired = true;
    e.retire_reason = reason;
    e.robot->disengage_autopilot();
    e.robot->robot_animator->throttle = 0;
}

unsigned Crace::counted_laps(int i) const
{
    const Sentry& e = entry(i);
    return e.finished ? e.finish_laps : e.robot->lap_count;
}

u32 Crace::counted_ms(int i) const
{
    const Sentry& e = entry(i);
    return e.finished ? e.finish_ms : e.robot->last_gate_time;
}

f32 Crace::counted_best(int i) const
{
    const Crobot& r = *entry(i).robot;
    return best_of(r.lap_times.const_pointer(), r.lap_times.size(), counted_laps(i));
}

Srace_standing Crace::standing(int i) const { return {counted_laps(i), counted_ms(i)}; }

bool Crace::update(unsigned laps)
{
    bool all_done = true;
    for (int i = 0; i < size(); ++i) {
        Sentry& e = entries_[static_cast<size_t>(i)];
        if (e.finished || e.retired)
            continue;
        const Crobot& r = *e.robot;
        // The leader finishes at its last lap; after it, each robot at its next crossing.
        const bool finishes =
            r.lap_count >= laps || (flag_ && !r.first_gate_pending && r.last_gate_time > flag_ms_);
        if (finishes) {
            if (!flag_)
                flag_ms_ = r.last_gate_time;
            flag_ = true;
            e.finished = true;
            e.finish_laps = r.lap_count;
            e.finish_ms = r.last_gate_time;
        } else {
            all_done = false;
        }
    }
    return flag_ && all_done;
}

std::vector<int> Crace::standings() const
{
    std::vector<Srace_standing> field;
    for (int i = 0; i < size(); ++i)
        field.push_back(standing(i));
    return race_order(field);
}

std::string Crace::gap_text(int i, int leader) const { return race_gap(standing(i), standing(leader), i == leader); }

void Crace::take_pictures(Cpicture_renderer& renderer)
{
    std::vector<const scene::ISceneNode*> others;
    for (Sentry& e : entries_) {
        Crobot& r = *e.robot;
        const std::vector<Scamera_description>& cameras = r.description().cameras;
        if (cameras.empty())
            continue;
        const u32 clock = r.state.picture_clock++;
        others.clear();
        if (apart_)
            for (const Sentry& o : entries_)
                if (o.robot != e.robot)
                    others.push_back(o.robot->robot_node);
        for (size_t c = 0; c < cameras.size(); ++c) {
            const bool due = clock % static_cast<u32>(cameras[c].every) == 0;
            r.state.picture_taken[c] = due;
            if (due)
                renderer.picture(camera_view(r.robot_node, cameras[c]), cameras[c].width, cameras[c].height,
                                 r.state.pictures[c], others);
        }
    }
}
