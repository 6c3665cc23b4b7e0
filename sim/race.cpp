/*
 * Advances a field of robots in simulated time, measures what each touches, answers the contacts
 * and keeps the race's laps and standings. A step gives every robot its commands and motion; then
 * walls and obstacles are measured and answered, and after them, for robots that share a track,
 * the contacts between robots. Robots that run apart skip that last stage, so worker threads can
 * take them in any order. Results gather in one entry per robot, whose index also selects its wall
 * contact and its slot in the captured shapes. Saving and restoring copies those entries together
 * with the robots' own states.
 */
#include "sim/race.h"

#include "base/console_text.h"
#include "sim/lidar_animator.h"
#include "sim/race_rules.h"
#include "sim/robot_animator.h"
#include "world/bvh_selector.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <thread>

using namespace irr;

namespace {

const video::SColor palette[Crace::max_robots] = {
    video::SColor(255, 0, 0, 0),       video::SColor(255, 220, 30, 30),   video::SColor(255, 30, 90, 230),
    video::SColor(255, 30, 170, 60),   video::SColor(255, 250, 150, 0),   video::SColor(255, 150, 50, 200),
    video::SColor(255, 0, 190, 200),   video::SColor(255, 230, 60, 180),  video::SColor(255, 240, 220, 30),
    video::SColor(255, 120, 70, 20),   video::SColor(255, 255, 255, 255), video::SColor(255, 120, 120, 120),
    video::SColor(255, 110, 200, 40),  video::SColor(255, 20, 40, 120),   video::SColor(255, 250, 130, 130),
    video::SColor(255, 0, 110, 100),
};

} // namespace

Cwall_contact robot_wall_contact(const Crobot& robot, const std::vector<const scene::IMeshSceneNode*>& touched)
{
    std::vector<const CBVHTriangleSelector*> selectors;
    for (const scene::IMeshSceneNode* node : touched)
        if (node)
            selectors.push_back(dynamic_cast<const CBVHTriangleSelector*>(node->getTriangleSelector()));
    Cwall_contact walls(selectors);
    const scene::ISceneNode* parts[Crobot::max_parts];
    const int n = robot.parts(parts);
    for (int i = 0; i < n; ++i)
        walls.add_part(parts[i]);
    return walls;
}

// Threads that run parts of a job and wait for the next; part 0 runs on the caller's thread.
// A step of a batch lasts well under a millisecond: the threads look for the next job for a
// while before they sleep, as a wake-up costs about as much as the work.
class Crace::Cworkers {
public:
    // The caller counts as a thread: 4 starts three workers with parts 1 to 3, and 1 starts none.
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
            // The sleeping threads wait for a changed generation, not for `stop_`; without this
            // increment they would go back to sleep and the joins would never return.
            ++generation_;
        }
        wake_.notify_all();
        for (std::thread& t : threads_)
            t.join();
    }
    int parts() const { return static_cast<int>(threads_.size()) + 1; }
    void run(const std::function<void(int)>& job)
    {
        // Starting before running part 0 lets the other parts go on at the same time.
        start(job);
        job(0);
        wait();
    }
    /// The other threads' parts of `job` (which must live until `wait`), without waiting.
    void start(const std::function<void(int)>& job)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Only the address is kept, so a temporary passed to `start` would be gone before the
            // threads call it.
            job_ = &job;
            left_ = static_cast<int>(threads_.size());
            ++generation_;
        }
        wake_.notify_all();
    }
    void wait()
    {
        // Yields for a while in the hope that the parts end soon; the condition variable below
        // covers longer jobs.
        for (int spin = 0; spin < spin_limit && left_.load() > 0; ++spin)
            std::this_thread::yield();
        // Taken even when the count is already zero: the last thread counts down while holding
        // this mutex, so once it is ours no thread is still busy with the job's bookkeeping. With
        // no job started the count is zero and this returns at once.
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return left_.load() == 0; });
        job_ = nullptr;
    }

private:
    static constexpr int spin_limit = 20000;
    void work(int part)
    {
        // The last generation this thread took. It makes each job run once per thread, and a job
        // started before the thread first looks is still noticed, since the counter then differs
        // from 0.
        unsigned long long seen = 0;
        for (;;) {
            for (int spin = 0; spin < spin_limit && generation_.load() == seen; ++spin)
                std::this_thread::yield();
            const std::function<void(int)>* job;
            {
                // The spin above reads only the counter; the job pointer and the stop flag are
                // read under the mutex that `start` and the destructor write them under.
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
    // Atomic because the spinning loops read it without the mutex, as they do `left_`; every
    // change to either is still made under the mutex, so no wake-up is lost.
    std::atomic<unsigned long long> generation_{0};
    std::atomic<int> left_{0};
    bool stop_ = false;
};

Crace::Crace() = default;
Crace::~Crace() = default;

void Crace::set_threads(int threads)
{
    // The old threads are joined before new ones start. One thread or fewer leaves this null,
    // which the other methods take as the sign to do all the work on the caller's thread.
    workers_.reset();
    if (threads > 1)
        workers_.reset(new Cworkers(threads));
}

// Only robots that run apart are looked ahead for. Each call must be closed by `end_look_ahead`
// before the workers get another job, as the step uses the same threads.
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

// The variant without workers: looks ahead for one robot a call and tells whether more remain.
// With three robots the calls return true, true, false; with workers it returns false at once, as
// they do it all.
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
    // Sized before the addresses below are taken, since a resize could move the strings.
    lap_lines_.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        entries_[static_cast<size_t>(i)].robot->lap_output = &lap_lines_[static_cast<size_t>(i)];
    // Each robot alone: its frame and its wall contact touch nothing another robot touches.
    auto one = [&](int i) {
        Sentry& e = entries_[static_cast<size_t>(i)];
        e.commands = e.robot->step(now, *world_);
        meet_walls(e);
        record_progress(e);
    };
    if (workers_) {
        // Robots are dealt out by stride: with 4 parts and 10 robots, part 1 takes 1, 5 and 9. No
        // two parts share an entry or a line buffer.
        const int parts = workers_->parts();
        workers_->run([&](int part) {
            for (int i = part; i < n; i += parts)
                one(i);
        });
    } else {
        for (int i = 0; i < n; ++i)
            one(i);
    }
    // Back on the caller's thread, so the lap lines come out in index order however the threads
    // were timed.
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
    // A negative index becomes a very large unsigned number and so takes the computed colour
    // instead of reading before the palette.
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
    // Robot 0 keeps the given path. An existing path that is no regular file, such as a device or
    // a pipe, is shared by every robot, as a suffix would name something else.
    if (index == 0 || (::stat(robot0.c_str(), &st) == 0 && !S_ISREG(st.st_mode)))
        return robot0;
    const size_t slash = robot0.find_last_of('/');
    size_t dot = robot0.find_last_of('.');
    // Only a dot inside the file name starts an extension: "out/run.csv" becomes
    // "out/run_robot2.csv" for robot 2, but "out.d/run" becomes "out.d/run_robot2" and ".log"
    // becomes ".log_robot2". Without a slash, `slash + 1` wraps to 0, which is again the leading
    // dot.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1 || dot == 0)
        dot = robot0.size();
    return robot0.substr(0, dot) + "_robot" + std::to_string(index) + robot0.substr(dot);
}

void Crace::measure_progress(std::shared_ptr<const Ccentre_line> line, std::shared_ptr<const Ccentre_line> race_line)
{
    if (!world_) // no robots yet
        return;
    // The world is replaced by a changed copy, so whoever still holds the former one sees no
    // change in it.
    auto w = std::make_shared<Sworld>(*world_);
    w->centre_line = std::move(line);
    w->race_line = std::move(race_line);
    world_ = std::move(w);
    for (Sentry& e : entries_) {
        // The hints found at the start position are kept beside the running ones, because
        // `put_back` needs them again after the running ones have moved on with the robot.
        e.start_hint = e.race_start_hint = -1;
        const core::vector3df& p = e.robot->start.position;
        if (world_->centre_line)
            world_->centre_line->locate(p.X, p.Z, e.start_hint);
        if (world_->race_line)
            world_->race_line->locate(p.X, p.Z, e.race_start_hint);
        e.progress_hint = e.start_hint;
        e.race_hint = e.race_start_hint;
    }
}

void Crace::seed_lidars(std::uint64_t seed)
{
    // Robot 0 is left out: its noise is not touched here.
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
            // A value cached from the former sequence must not follow the new state.
            streams[k]->has_cached = false;
        }
    }
}

void Crace::record_wall(Sentry& e, u32 now)
{
    // Counts steps in contact, not separate touches: ten steps along one wall add ten. A negative
    // first time means no contact yet.
    if (e.wall.contact) {
        ++e.wall_steps;
        if (e.first_wall_ms < 0)
            e.first_wall_ms = now;
    }
    e.min_wall_clearance = std::min(e.min_wall_clearance, e.wall.clearance);
    if (e.obstacle.contact) {
        ++e.obstacle_steps;
        if (e.first_obstacle_ms < 0)
            e.first_obstacle_ms = now;
        // The list holds each obstacle once, in ascending order; only the nearest of the step is
        // entered.
        const int k = e.obstacle.nearest;
        if (std::find(e.obstacles_touched.begin(), e.obstacles_touched.end(), k) == e.obstacles_touched.end()) {
            e.obstacles_touched.push_back(k);
            std::sort(e.obstacles_touched.begin(), e.obstacles_touched.end());
        }
    }
    e.min_obstacle_clearance = std::min(e.min_obstacle_clearance, e.obstacle.clearance);
}

// Must follow the wall measurement of the same step, as it reads that clearance to skip needless
// work and then lowers it for the drawn obstacles.
void Crace::measure_obstacles(Sentry& e) const
{
    const Cobstacle_shapes* track = world_->obstacles.get();
    if (!track && e.drawn.empty())
        return;
    const scene::ISceneNode* parts[Crobot::max_parts];
    const int n = e.robot->parts(parts);
    // The track's obstacles are walls to the wall contact: with no wall within its range,
    // none of them is either.
    e.obstacle = track && e.wall.clearance < Cwall_contact::beyond_range ? track->measure(parts, n) : Srobot_reading();
    if (e.drawn.empty())
        return;
    Srobot_reading own = e.drawn.measure(parts, n);
    if (own.nearest >= 0 && own.clearance < e.obstacle.clearance) {
        // The episode's own obstacles are numbered after the track's: with 3 on the track, drawn
        // obstacle 1 is reported as 4. At equal clearance the track's obstacle stays the nearest.
        own.nearest += track ? track->size() : 0;
        e.obstacle = own;
    }
    // From here a drawn obstacle counts as a wall, so the contact response and the wall statistics
    // cover it too.
    if (own.contact)
        e.wall.contact = true;
    e.wall.clearance = std::min(e.wall.clearance, own.clearance);
}

void Crace::meet_walls(Sentry& e)
{
    // The entry's place in the vector gives its index, so `e` must be an element of `entries_`,
    // never a copy. The reading stays the one before any push, which is what gets recorded.
    e.wall = walls_[static_cast<size_t>(&e - entries_.data())].measure();
    measure_obstacles(e);
    respond_to_contact(*e.robot, walls_[static_cast<size_t>(&e - entries_.data())], e.wall, contact_,
                       e.drawn.empty() ? nullptr : &e.drawn);
}

void respond_to_contact(Crobot& robot, Cwall_contact& walls, const Swall_reading& wall, Econtact contact,
                        const Cobstacle_shapes* drawn)
{
    // The robot stands where the contact found it, or is pushed out; its sensors measure from
    // there on.
    if (!wall.contact || robot.stopped() || contact == Econtact::pass)
        return;
    if (contact == Econtact::stop)
        robot.stop_moving();
    else
        push_out(robot, walls, drawn);
}

// Moves the robot the shortest way out among 16 directions, 22.5 degrees apart, and takes the blow
// off its speed. Returns false, with the robot back in its place and stopped, when no direction is
// clear at full reach.
bool push_out(Crobot& robot, Cwall_contact& walls, const Cobstacle_shapes* drawn)
{
    const core::vector3df at = robot.robot_node->getPosition();
    const scene::ISceneNode* parts[Crobot::max_parts];
    const int n = drawn ? robot.parts(parts) : 0;
    // Tests by really moving the robot, so it stands at the last tried offset afterwards; both
    // ways out of the search therefore set the position again.
    auto clear = [&](f32 dx, f32 dz) {
        robot.move_to(at + core::vector3df(dx, 0, dz));
        return !walls.measure().contact && !(drawn && drawn->measure(parts, n, 0).contact);
    };
    constexpr f32 reach = 500;
    // One more than the reach stands for "nothing found".
    f32 best = reach + 1, nx = 0, nz = 0;
    for (int k = 0; k < 16; ++k) {
        const f32 c = std::cos(k * core::PI / 8), s = std::sin(k * core::PI / 8);
        if (!clear(reach * c, reach * s))
            continue;
        f32 in = 0, out = reach; // in contact at `in`, clear at `out`
        // Nine halvings bring 500 below 1. The result is taken from `out`, a distance that was
        // itself tested as clear, rather than from the middle.
        while (out - in > 1) {
            const f32 mid = (in + out) / 2;
            (clear(mid * c, mid * s) ? out : in) = mid;
        }
        if (out < best)
            best = out, nx = c, nz = s;
    }
    if (best > reach) {
        robot.move_to(at);
        robot.stop_moving();
        return false;
    }
    robot.move_to(at + core::vector3df(nx, 0, nz) * best);
    walls.measure(); // its search starts from where the robot now stands
    // The velocity along the heading (the design's motion: x and z fall as the heading's cosine
    // and sine grow), its part into the wall reflected, its part along the wall slowed.
    const Srobot_description& d = robot.description();
    const f32 h = robot.robot_node->getRotation().Y * core::DEGTORAD;
    const f32 fx = -std::cos(h), fz = -std::sin(h);
    f32 vx = robot.robot_animator->speed * fx, vz = robot.robot_animator->speed * fz;
    // The direction found points away from the wall, so a negative value means driving into it; a
    // robot already leaving keeps its velocity. For example, at 1000 and 45 degrees to the wall,
    // with restitution 0.2 and friction 0.1, the part inward of 707 returns as 141, the part along
    // the wall drops to 636, and the speed along the heading becomes 350.
    const f32 into = vx * nx + vz * nz;
    if (into < 0) {
        const f32 back = -into * static_cast<f32>(d.restitution);
        const f32 tx = vx - into * nx, tz = vz - into * nz; // along the wall
        vx = tx * static_cast<f32>(1 - d.friction) + back * nx;
        vz = tz * static_cast<f32>(1 - d.friction) + back * nz;
    }
    // The robot moves only along its heading, so any sideways part is dropped, and a rebound
    // backwards ends as standstill: a head-on hit gives 0.
    robot.robot_animator->speed = std::max(0.0f, vx * fx + vz * fz);
    return true;
}

void Crace::record_progress(Sentry& e) const
{
    if (!world_->centre_line && !world_->race_line)
        return;
    // Each search updates its hint for the next step, so the hints must belong to the robot's
    // present stretch of the line; `put_back` sets them when the robot jumps.
    const core::vector3df p = e.robot->robot_node->getAbsolutePosition();
    if (world_->centre_line)
        e.progress = world_->centre_line->locate(p.X, p.Z, e.progress_hint);
    if (world_->race_line)
        e.race_distance = world_->race_line->locate(p.X, p.Z, e.race_hint, &e.race_offset);
}

void Crace::put_back(int i, u32 now)
{
    robot(i).reset_to_rest(now);
    // Near its start again: its wall contact and its search along the centre line start there.
    if (static_cast<size_t>(i) < walls_.size())
        walls_[static_cast<size_t>(i)].forget();
    entry(i).progress_hint = entry(i).start_hint;
    entry(i).race_hint = entry(i).race_start_hint;
}

// Calls `touch` for the listed robots, on several threads when there are enough. Robot 0 is
// touched on the caller's thread in either case. The list should name a robot once, as two entries
// may run at the same time.
void Crace::each_robot(const std::vector<int>& robots, const std::function<void(int)>& touch)
{
    // A few robots are not worth waking the other threads for.
    if (!workers_ || robots.size() < 16) {
        for (int i : robots)
            touch(i);
        return;
    }
    const bool zero = std::find(robots.begin(), robots.end(), 0) != robots.end();
    // Locals can be captured by reference here because `run` returns only after every part has
    // ended.
    std::atomic<size_t> next{0};
    workers_->run([&](int part) {
        if (part == 0 && zero)
            touch(0);
        for (size_t k; (k = next++) < robots.size();)
            if (robots[k] != 0)
                touch(robots[k]);
    });
}

// Slots 0 to `size() - 1` are the robots and the opponents follow, the numbering that `nearest`
// has in the readings. A lone robot without opponents has nobody to meet, so nothing is captured.
void Crace::capture()
{
    if (size() < 2 && opponents_.empty())
        return;
    for (int i = 0; i < size(); ++i) {
        const scene::ISceneNode* parts[Crobot::max_parts];
        const int n = robot(i).parts(parts);
        shapes_.capture(i, parts, n);
    }
    for (int k = 0; k < opponents(); ++k) {
        const scene::ISceneNode* body = opponents_[static_cast<size_t>(k)].node;
        shapes_.capture(size() + k, &body, 1);
    }
}

void Crace::measure(u32 now)
{
    for (int i = 0; i < size(); ++i) {
        Sentry& e = entries_[static_cast<size_t>(i)];
        // All robots are done with the walls before the shapes are captured below, so contacts
        // between robots are judged where the wall response left them.
        meet_walls(e);
        record_wall(e, now);
        record_progress(e);
    }
    if ((size() < 2 && opponents_.empty()) || apart_)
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
            // The robots it touched; an opponent is counted in its contact alone.
            if (other < size() && std::find(e.touched.begin(), e.touched.end(), other) == e.touched.end()) {
                e.touched.push_back(other);
                std::sort(e.touched.begin(), e.touched.end());
            }
        }
    }
    if (contact_ != Econtact::push)
        return;
    // Robots that touch are pushed apart equally, once a pair, in index order; an opponent
    // does not give way. The readings above stay the step's: they touched.
    for (int i = 0; i < size(); ++i) {
        const Srobot_reading& r = entries_[static_cast<size_t>(i)].robot_reading;
        const int j = r.nearest;
        if (!r.contact || j < 0 || robot(i).stopped())
            continue;
        // A pair once: from its lower index, or from this one when the other's nearest is another.
        if (j > i || j >= size() || entries_[static_cast<size_t>(j)].robot_reading.nearest != i)
            push_apart(i, j);
    }
}

// `j` may be an opponent's slot, from `size()` on; only robot `i` then changes place and speed.
void Crace::push_apart(int i, int j)
{
    Crobot& a = robot(i);
    const bool robot_j = j < size();
    scene::ISceneNode* other = robot_j ? robot(j).robot_node : opponents_[static_cast<size_t>(j - size())].node;
    const core::vector3df pa = a.robot_node->getPosition(), pb = other->getPosition();
    // Points from the other towards robot `i`. With both centres at nearly the same spot there is
    // no direction to take, so the x axis serves.
    core::vector2df n(pa.X - pb.X, pa.Z - pb.Z);
    if (n.getLength() < 1e-3f)
        n.set(1, 0);
    n.normalize();
    // Each moves half the way (a robot facing an opponent all of it) until they no longer touch.
    const f32 share = robot_j ? 0.5f : 1.0f;
    std::vector<Srobot_reading> readings;
    auto apart = [&](f32 d) {
        a.move_to(pa + core::vector3df(n.X, 0, n.Y) * (d * share));
        if (robot_j)
            robot(j).move_to(pb - core::vector3df(n.X, 0, n.Y) * (d * (1 - share)));
        // Every trial refreshes the shared shapes, so after the last one the next pair is tested
        // against the new places.
        capture();
        shapes_.measure(readings);
        return !(readings[static_cast<size_t>(i)].contact && readings[static_cast<size_t>(i)].nearest == j);
    };
    f32 in = 0, out = 500;
    if (!apart(out))
        return; // no way apart along the line between them: left as they stand
    while (out - in > 1) {
        const f32 mid = (in + out) / 2;
        (apart(mid) ? out : in) = mid;
    }
    // The last trial may have been one still in contact; this returns to the clear distance.
    apart(out);
    // Equal masses: the part of their closing speed along the line between them is exchanged,
    // times the restitution (the first robot's); what each heading keeps is its speed.
    auto velocity = [](const Crobot& r) {
        const f32 h = r.robot_node->getRotation().Y * core::DEGTORAD;
        return core::vector2df(-std::cos(h), -std::sin(h)) * r.robot_animator->speed;
    };
    const core::vector2df va = velocity(a), vb = robot_j ? velocity(robot(j)) : core::vector2df(0, 0);
    // Negative while they approach. Say robot `i` drives ahead at 500 and is hit from behind at
    // 1000: closing is -500, and with restitution 0.2 the impulse is 300, leaving 800 and 700.
    // They part at 100, a fifth of the closing speed.
    const f32 closing = (va - vb).dotProduct(n);
    if (closing >= 0)
        return;
    const f32 e = static_cast<f32>(a.description().restitution);
    const core::vector2df impulse = n * (-(1 + e) * closing * share);
    auto keep = [](Crobot& r, const core::vector2df& v) {
        const f32 h = r.robot_node->getRotation().Y * core::DEGTORAD;
        r.robot_animator->speed = std::max(0.0f, v.dotProduct(core::vector2df(-std::cos(h), -std::sin(h))));
    };
    keep(a, va + impulse);
    if (robot_j)
        keep(robot(j), vb - impulse);
}

void Crace::add_opponent(scene::ISceneNode* node, std::shared_ptr<const Ccentre_line> line, double along, double speed)
{
    opponents_.push_back({node, std::move(line), along, speed});
    // Room for the new slot comes first, and the opponents are placed before the capture, so the
    // first beams find them at their places for time 0.
    shapes_.resize(size() + opponents());
    // Robots see the others' shapes, the opponents' among them; a lone robot from now on too.
    for (int i = 0; i < size(); ++i)
        robot(i).see_robots(&shapes_, i, world_->hittable);
    move_opponents(0);
    capture();
}

void Crace::randomise(std::shared_ptr<const Cepisode_drawer> drawer, const std::vector<std::uint64_t>& seeds)
{
    drawer_ = std::move(drawer);
    if (!drawer_ || entries_.empty())
        return;
    // The deviations before any episode scales them, read from robot 0 and applied to every robot,
    // stream by stream.
    base_noise_.clear();
    for (const Clidar_noise* n : robot(0).noise_streams())
        base_noise_.push_back(n->deviation);
    for (int i = 0; i < size(); ++i) {
        // Hands over the address of a member of the entry, so the entries must stay where they are
        // in memory; `restore_state` assigns to them in place.
        robot(i).see_obstacles(&entry(i).drawn);
        // A robot beyond the end of `seeds` draws with seed 0.
        const std::uint64_t seed = static_cast<size_t>(i) < seeds.size() ? seeds[static_cast<size_t>(i)] : 0;
        new_episode(i, &seed);
    }
}

void Crace::set_drawn_nodes(std::vector<scene::ISceneNode*> nodes, std::vector<int> lines)
{
    // The two lists run in parallel: `drawn_lines_[k]` is the line that node `k` can stand for.
    drawn_nodes_ = std::move(nodes);
    drawn_lines_ = std::move(lines);
}

void Crace::show_drawn(int i)
{
    for (scene::ISceneNode* n : drawn_nodes_)
        n->setVisible(false);
    if (i < 0 || i >= size())
        return;
    // Each node serves one obstacle, so two obstacles of the same line need two nodes; one that
    // finds no free node is not shown.
    std::vector<bool> used(drawn_nodes_.size(), false);
    for (const Sobstacle& o : entry(i).episode.obstacles)
        for (size_t k = 0; k < drawn_nodes_.size(); ++k)
            if (!used[k] && drawn_lines_[k] == o.line) {
                used[k] = true;
                drawn_nodes_[k]->setPosition(core::vector3df(static_cast<f32>(o.x), 0, static_cast<f32>(o.z)));
                drawn_nodes_[k]->setRotation(core::vector3df(0, static_cast<f32>(-o.heading), 0));
                drawn_nodes_[k]->updateAbsolutePosition();
                drawn_nodes_[k]->setVisible(true);
                break;
            }
}

void Crace::new_episode(int i, const std::uint64_t* seed)
{
    if (!drawer_)
        return;
    Sentry& e = entry(i);
    // Without a seed the next one follows from the present episode's, so a run of episodes is
    // fixed by its first seed.
    e.episode = drawer_->draw(seed ? *seed : Cepisode_drawer::next_seed(e.episode.seed));
    if (!drawer_->randomisation().ranges.empty())
        e.drawn_robot = std::make_shared<const Srobot_description>(drawer_->robot(*world_->robot, e.episode));
    e.drawn.assign(e.episode.obstacles);
    apply_episode(i);
    const std::vector<Clidar_noise*> streams = robot(i).noise_streams();
    const double f = drawer_->noise_factor(e.episode);
    // Scaled from the stored base, not from the present value: a base of 10 with factors 1.5 and
    // then 0.8 gives 15 and then 8, not 12.
    for (size_t k = 0; k < streams.size() && k < base_noise_.size(); ++k)
        streams[k]->deviation = base_noise_[k] * f;
}

// Apart from `new_episode`, a restore calls this too: the entry brings back the drawn description,
// but the robot must take its constants from it again.
void Crace::apply_episode(int i)
{
    Sentry& e = entry(i);
    if (e.drawn_robot)
        e.robot->take_constants(e.drawn_robot);
}

void Crace::move_opponents(u32 now)
{
    for (const Sopponent_run& o : opponents_) {
        const double length = o.line->length();
        // The place depends on the time alone, not on the step before, so going back in time needs
        // no saved state. On a line of 10000, a start at 9000 and a speed of 2000 give 12000 after
        // 1.5 s, which wraps to 2000.
        double along = std::fmod(o.along + o.speed * now / 1000.0, length);
        double x = 0, z = 0, v = 0, ax = 0, az = 0;
        o.line->point_at(along, x, z, v);
        // Heading along the line: towards a point a little ahead.
        o.line->point_at(std::fmod(along + 100, length), ax, az, v);
        o.node->setPosition(core::vector3df(static_cast<f32>(x), o.node->getPosition().Y, static_cast<f32>(z)));
        o.node->setRotation(core::vector3df(0, static_cast<f32>(-std::atan2(az - z, ax - x) * core::RADTODEG64), 0));
        o.node->updateAbsolutePosition();
    }
}

// Within one step the robots' beams meet the shapes of the last capture, so no robot sees another
// already moved by this step, whatever its index.
void Crace::step(u32 now)
{
    if (apart_) {
        step_apart(now);
        return;
    }
    move_opponents(now);
    // Every robot alike, robot 0 too: lap gate, commands, motion and sensors, telemetry.
    for (int i = 0; i < size(); ++i) {
        entries_[static_cast<size_t>(i)].commands = robot(i).step(now, *world_);
        if (robot(i).step_held())
            return; // the run goes back to a saved state: nothing moved
    }
    measure(now);
}

// First of three parts of a frame in which robot 0 is driven by the caller: commands here, then
// `move_others`, then `finish_frame`, which writes the commands stored here to the telemetry.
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
    move_opponents(now);
    for (int i = 1; i < size(); ++i)
        robot(i).move_and_measure(now);
}

void Crace::finish_frame(u32 now)
{
    for (int i = 1; i < size(); ++i) {
        const Sframe_commands& c = entries_[static_cast<size_t>(i)].commands;
        robot(i).write_telemetry(now, c.steering, c.throttle);
    }
    if (size() > 1 || !opponents_.empty() || has_obstacles())
        measure(now);
}

Crace::Sstate Crace::save_state() const
{
    Sstate s;
    for (const Sentry& e : entries_)
        s.robots.push_back(e.robot->save_state());
    // A copy of the entries, including each pointer to a robot; the states of the robots
    // themselves are saved separately above.
    s.entries = entries_;
    s.flag = flag_;
    s.flag_ms = flag_ms_;
    return s;
}

void Crace::restore_state(const Sstate& s)
{
    // Both loops stop at the shorter list, so robots without a saved state stay as they are.
    for (size_t i = 0; i < entries_.size() && i < s.robots.size(); ++i)
        entries_[i].robot->restore_state(s.robots[i]);
    for (size_t i = 0; i < entries_.size() && i < s.entries.size(); ++i) {
        Crobot* robot = entries_[i].robot; // the entry's robot stays this race's own
        entries_[i] = s.entries[i];
        entries_[i].robot = robot;
        apply_episode(static_cast<int>(i));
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

// The first reason stands; later calls change nothing. The robot is still stepped and measured,
// but no longer holds up the end of the race in `update`.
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
    // Frozen at the finish: a robot that drives on after it gains no laps in the standings.
    // `counted_ms` follows the same rule.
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
    // Limited to the counted laps, so a faster lap after the finish does not replace the best.
    return best_of(r.lap_times.const_pointer(), r.lap_times.size(), counted_laps(i));
}

Srace_standing Crace::standing(int i) const { return {counted_laps(i), counted_ms(i)}; }

// Returns true once the flag is out and every robot has finished or retired. With 5 laps, a leader
// crossing at 60000 raises the flag; a robot on 3 laps that next crosses at 64000 finishes with 3.
// If all retire before a finish, the result stays false.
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
        // Each robot counts its own calls, and only if it has cameras. A camera with `every` of 3
        // takes pictures at counts 0, 3 and 6; `every` must not be 0, as it divides.
        const u32 clock = r.state.picture_clock++;
        others.clear();
        if (apart_)
            for (const Sentry& o : entries_)
                if (o.robot != e.robot)
                    others.push_back(o.robot->robot_node);
        // One set of nodes serves all robots, so it is set to this robot's episode before its
        // cameras look and hidden again after the last robot.
        if (!drawn_nodes_.empty())
            show_drawn(static_cast<int>(&e - entries_.data()));
        for (size_t c = 0; c < cameras.size(); ++c) {
            const bool due = clock % static_cast<u32>(cameras[c].every) == 0;
            r.state.picture_taken[c] = due;
            if (due)
                renderer.picture(camera_view(r.robot_node, cameras[c]), cameras[c].width, cameras[c].height,
                                 r.state.pictures[c], others);
        }
    }
    if (!drawn_nodes_.empty())
        show_drawn(-1);
}
