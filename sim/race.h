// Several robots on one track, stepped as one: every robot runs the same stages in a fixed
// order (`Crobot::step`), robot 0 as any other; they see each other through their sensors and
// their contacts are measured, without any collision response. The race ends when the leader
// has completed its laps and every other robot has crossed the line once more. The
// application builds it (app/race.h: the grid behind robot 0, a batch on its start).
#pragma once

#include "sim/autopilot.h"
#include "sim/camera.h"
#include "sim/episodes.h"
#include "sim/race_rules.h"
#include "sim/robot_shapes.h"
#include "sim/wall_contact.h"
#include "sim/world.h"
#include "world/centre_line.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

/// What a contact with a wall or an obstacle does to the robot: nothing (the design's: it
/// drives on through), it stops where it stands until a reset, or it is pushed out.
enum class Econtact { pass, stop, push };

/// `--contact push`: the robot out of the walls `walls` measures by the shortest of 16 ways
/// (each to the millimetre, within 500 mm), its speed into the wall turned back by its
/// description's restitution and its speed along the wall reduced by its friction; what the
/// robot's heading keeps of that is its speed. False, and the robot stopped, when no way out
/// within 500 mm exists.
/// `drawn`: obstacles of the robot's own it is pushed out of too.
bool push_out(Crobot& robot, Cwall_contact& walls, const Cobstacle_shapes* drawn = nullptr);
/// The response `contact` asks for after `robot`'s wall contact `wall` was measured by `walls`.
void respond_to_contact(Crobot& robot, Cwall_contact& walls, const Swall_reading& wall, Econtact contact,
                        const Cobstacle_shapes* drawn = nullptr);
/// The response a word names: "pass", "stop" or "push" (anything else: pass).
inline Econtact contact_mode(const std::string& word)
{
    return word == "stop" ? Econtact::stop : word == "push" ? Econtact::push : Econtact::pass;
}

class Crace {
public:
    static constexpr int max_robots = 16;
    static constexpr int max_batch = 256; ///< robots apart

    /// Per robot: who drives it and how its race went.
    struct Sentry {
        Crobot* robot = nullptr;
        std::string name;                ///< "Robot 2", or the name its client gave
        std::string driver = "built-in"; ///< "built-in" or "link"
        bool finished = false;
        unsigned finish_laps = 0;
        irr::u32 finish_ms = 0;          ///< when its last counted lap was completed
        bool retired = false;            ///< its autopilot failed or left: it stands still
        std::string retire_reason;
        std::uint64_t wall_steps = 0, robot_steps = 0;
        long long first_wall_ms = -1, first_robot_ms = -1;
        irr::f32 min_wall_clearance = Cwall_contact::beyond_range;
        irr::f32 min_robot_clearance = Cwall_contact::beyond_range;
        std::vector<int> touched;        ///< robots it touched, in index order
        /// Its nearest obstacle after the last step: the track's by their index, then those
        /// drawn for its episode after them; the contact counts in `wall` too.
        Srobot_reading obstacle;
        std::uint64_t obstacle_steps = 0;
        long long first_obstacle_ms = -1;
        irr::f32 min_obstacle_clearance = Cwall_contact::beyond_range;
        std::vector<int> obstacles_touched; ///< in index order
        /// A randomised run's: what its episode drew, its constants, and the obstacles drawn,
        /// which it alone sees and touches.
        Sepisode episode;
        std::shared_ptr<const Srobot_description> drawn_robot;
        Cobstacle_shapes drawn;
        Swall_reading wall = {false, Cwall_contact::beyond_range};
        Srobot_reading robot_reading;
        Sframe_commands commands = {0, 0};
        std::string telemetry_path;
        double progress = -1;  ///< mm along the centre line after the last step; -1: not measured
        int progress_hint = -1; ///< the centre line's segment found last
        /// The segment nearest the robot's start: where a run's search begins, a fresh one's
        /// and a reset one's alike, so that a reset robot finds its progress as fast as a step.
        int start_hint = -1;
        /// Along the race line after the last step (mm; -1: not measured) and to its left (mm).
        double race_distance = -1, race_offset = 0;
        int race_hint = -1, race_start_hint = -1;
    };

    Crace(const Crace&) = delete;
    Crace& operator=(const Crace&) = delete;

    bool apart() const { return apart_; }
    /// An opponent: `node` (a box, drawn) drives along `line` at `speed` mm/s, `along` mm along
    /// it at time 0; the robots see it and touch it as they see and touch each other (robot
    /// contact; `Srobot_reading::nearest` from `size()` on is an opponent). Its place is its
    /// time's, so saves, restores and the same run again take it. Not in a batch.
    void add_opponent(irr::scene::ISceneNode* node, std::shared_ptr<const Ccentre_line> line, double along, double speed);
    int opponents() const { return static_cast<int>(opponents_.size()); }
    const irr::scene::ISceneNode* opponent_node(int k) const { return opponents_[static_cast<size_t>(k)].node; }
    /// Every opponent where it drives at `now` (each step does it first).
    void move_opponents(irr::u32 now);
    /// Randomised episodes: robot i draws its first from `seeds[i]` now and a new one at each
    /// reset (`new_episode`); its constants, noise and obstacles are the episode's. Without it
    /// the robots stay as built.
    void randomise(std::shared_ptr<const Cepisode_drawer> drawer, const std::vector<std::uint64_t>& seeds);
    const Cepisode_drawer* randomisation() const { return drawer_.get(); }
    /// Obstacles stand on the track, or are drawn for the episodes.
    bool has_obstacles() const
    {
        return (world_ && world_->obstacles) || (drawer_ && !drawer_->randomisation().obstacles.empty());
    }
    /// The nodes that show drawn obstacles in pictures and videos: one per obstacle a line
    /// draws, `lines[k]` the line node k shows, each hidden until `show_drawn`.
    void set_drawn_nodes(std::vector<irr::scene::ISceneNode*> nodes, std::vector<int> lines);
    /// Robot i's drawn obstacles in the nodes, for its pictures or a video's view of it; -1 hides them.
    void show_drawn(int i);
    /// Robot i's next episode (after its reset): drawn from `seed`, or, with none, from the seed
    /// that follows its last episode's. Touches robot i alone. Nothing unless randomised.
    void new_episode(int i, const std::uint64_t* seed);
    /// After each step's wall contact is measured (`Econtact::pass` by default).
    void set_contact(Econtact contact) { contact_ = contact; }
    Econtact contact() const { return contact_; }
    /// A batch steps its robots on `threads` threads (1: this one only); the results are the
    /// same byte for byte whatever the number.
    void set_threads(int threads);
    /// Whether other threads share its steps (and a batch's look-ahead).
    bool threaded() const { return workers_ != nullptr; }
    /// A batch waiting for its commands does its sensors' work on the walls for the next step
    /// meanwhile (`Crobot::look_ahead`): `begin_look_ahead` hands it to the other threads;
    /// without them, `look_ahead_one` does it a robot at a time on this one while there is
    /// nothing else to do (false: none left). `end_look_ahead` stops it and waits for the
    /// robots under way: the robots may change only after that, and the step measures the
    /// others as always. The readings are the same with it or without.
    void begin_look_ahead();
    bool look_ahead_one();
    void end_look_ahead();
    /// Measures every robot's progress along `line` after each step from now on (none: no
    /// progress is measured): the world's centre line, once `build` has made the world; and
    /// where it stands against `race_line`, when there is one.
    void measure_progress(std::shared_ptr<const Ccentre_line> line,
                          std::shared_ptr<const Ccentre_line> race_line = nullptr);
    const Ccentre_line* race_line() const { return world_ ? world_->race_line.get() : nullptr; }
    const Ccentre_line* centre_line() const { return world_ ? world_->centre_line.get() : nullptr; }
    /// What the robots share and never change (made by `build`).
    const Sworld& world() const { return *world_; }
    int size() const { return static_cast<int>(entries_.size()); }
    Sentry& entry(int i) { return entries_[static_cast<size_t>(i)]; }
    const Sentry& entry(int i) const { return entries_[static_cast<size_t>(i)]; }
    Crobot& robot(int i) { return *entry(i).robot; }

    /// Gives robot i>0 its own noise streams: from `seed` (the runner's --seed, or 0). In a
    /// batch, robot i's are those of a run alone with seed `seed + i` (unseeded: robot 0 keeps
    /// the standard sequence and robot i's are seed i's).
    void seed_lidars(std::uint64_t seed);
    /// After a step: each robot's cameras that are due take their pictures into its state (a
    /// batch robot's without the other robots, which it does not see). Nothing without cameras.
    void take_pictures(Cpicture_renderer& renderer);

    /// One step without a window: every robot's step in index order (`Crobot::step`, robot 0's
    /// as any other's: the window's frame in the same stages), then wall and robot contact for
    /// each.
    void step(irr::u32 now);
    /// The window: robots 1.. take their commands before the frame's drawing...
    void command_others(irr::u32 now);
    /// ...move and measure before it, after robot 0...
    void move_others(irr::u32 now);
    /// ...and write their telemetry and are measured after it.
    void finish_frame(irr::u32 now);
    /// Robot i back at its start and at rest (`Crobot::reset_to_rest`), its wall contact and
    /// progress measured from there on.
    void put_back(int i, irr::u32 now);
    /// `touch(i)` for each robot of `robots` (each at most once), on the batch's threads:
    /// `touch` may change robot i alone. Robot 0, the window's own, on this thread.
    void each_robot(const std::vector<int>& robots, const std::function<void(int)>& touch);
    /// Captures every robot's shape (after a move or a reset outside a step).
    void capture();

    /// Everything of the race that changes while it runs, taken between two steps: each robot's
    /// state and how its race went. Restored, the race goes on exactly as it did after.
    struct Sstate {
        std::vector<Srobot_state> robots;
        std::vector<Sentry> entries;
        bool flag = false;
        irr::u32 flag_ms = 0;
    };
    Sstate save_state() const;
    void restore_state(const Sstate& state);

    /// F3 for every robot.
    void engage_all(irr::u32 now);
    /// The robot stops where it is and takes no further part: seen, touched, not timed.
    void retire(int i, const std::string& reason);

    /// Applies the race's end after a step: true once the race is over for `laps` laps.
    bool update(unsigned laps);
    /// Robot indices by position: laps completed, then the time the last one was completed.
    std::vector<int> standings() const;
    /// Laps that count for the standings, and when the last of them was completed.
    unsigned counted_laps(int i) const;
    irr::u32 counted_ms(int i) const;
    /// The best of the laps that count (0 before the first).
    irr::f32 counted_best(int i) const;
    /// "+1.234 s", "+2 laps", or "" for the leader.
    std::string gap_text(int i, int leader) const;
    /// Robot i's place in the rules' terms.
    Srace_standing standing(int i) const;

    /// Where robot `index`'s telemetry goes: robot 0's path itself, else "_robotN" before its
    /// extension. A path that names something other than a regular file (/dev/null, a pipe)
    /// takes every robot's.
    static std::string telemetry_path(const std::string& robot0, int index);
    /// The colour of robot `index` (robot 0 is the design's black).
    static irr::video::SColor colour(int index);

    Crace();
    ~Crace();

private:
    friend struct Srace_builder; // the application's: it lays the grid and opens the files
    /// A step's wall reading into the robot's counts.
    static void record_wall(Sentry& e, irr::u32 now);
    /// Robot `e`'s wall contact after its step, its nearest obstacle (its own obstacles'
    /// contact counting as the walls' does), and the contact's response.
    void meet_walls(Sentry& e);
    void measure_obstacles(Sentry& e) const;
    /// `--contact push` for robot i touching robot (or, from `size()` on, opponent) j.
    void push_apart(int i, int j);
    /// Robot i's constants, noise and obstacles as its episode drew them.
    void apply_episode(int i);
    std::shared_ptr<const Cepisode_drawer> drawer_;
    std::vector<double> base_noise_; ///< each noise stream's deviation as built
    std::vector<irr::scene::ISceneNode*> drawn_nodes_;
    std::vector<int> drawn_lines_;
    /// Where along the centre line robot `e` stands, when there is one.
    void record_progress(Sentry& e) const;
    void measure(irr::u32 now);
    /// A batch's step: every robot's frame and wall contact, on the threads.
    void step_apart(irr::u32 now);
    class Cworkers;
    std::unique_ptr<Cworkers> workers_;
    std::vector<std::string> lap_lines_; ///< per robot, in a batch
    bool looking_ahead_ = false;
    std::atomic<int> next_look_ahead_{0}; ///< the next robot to look ahead for
    std::function<void(int)> look_ahead_job_; ///< the other threads' part of it

    std::vector<Sentry> entries_;
    std::vector<std::unique_ptr<Crobot>> owned_;
    std::vector<Cwall_contact> walls_;
    Cbasic_autopilot built_in_;
    Crobot_shapes shapes_;
    std::vector<Srobot_reading> readings_;
    std::shared_ptr<const Sworld> world_;
    bool apart_ = false;
    Econtact contact_ = Econtact::pass;
    struct Sopponent_run {
        irr::scene::ISceneNode* node;
        std::shared_ptr<const Ccentre_line> line;
        double along, speed;
    };
    std::vector<Sopponent_run> opponents_;
    bool flag_ = false;       ///< the leader has completed the laps
    irr::u32 flag_ms_ = 0;    ///< when it did
};

/// A robot's wall contact against the track's elements robots touch, over all its parts.
Cwall_contact robot_wall_contact(const Crobot& robot, const std::vector<const irr::scene::IMeshSceneNode*>& touched);
