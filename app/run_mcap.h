// A run as MCAP with Foxglove's well-known schemas (JSON-encoded): each robot's pose and frame,
// its scans, the track and the robots as scene entities, laps and contacts as log messages,
// stamped with the run's simulated clock.
#pragma once

#include "app/mcap.h"
#include "sim/race.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class Crun_mcap {
public:
    /// Creates `path`: the schemas, the channels for `race`'s robots, and the track (its walls'
    /// triangles and its obstacles) at time 0. False with the reason.
    bool open(const std::string& path, const Crace& race, std::string& error);
    /// The same for `robots` on a track of `walls`, whose steps come by `push` (a replay's).
    bool open(const std::string& path, const std::vector<const irr::scene::IMeshSceneNode*>& walls,
              const std::vector<const Srobot_description*>& robots, std::string& error);
    bool is_open() const { return file_.is_open(); }
    /// What step `now` (ms) left: each robot's frame, pose, scans and box (`/scene`); a lap or
    /// a first contact as a log line. Taken now, written on a thread of its own, in order.
    void step(const Crace& race, unsigned now);
    bool close(std::string& error);
    ~Crun_mcap();

    /// One robot's part of a step, as the step left it.
    struct Srobot_step {
        double x, y, yaw;
        std::vector<float> scan;
        std::string log; ///< a lap or a contact; empty: none
        int level;
        std::vector<std::pair<int, std::vector<unsigned char>>> pictures; ///< taken this step, by camera
    };
    struct Sstep {
        unsigned now;
        std::vector<Srobot_step> robots;
    };
    /// A step to fill (its buffers kept from an earlier one), and the filled step to write.
    Sstep blank();
    /// Robot i's log line of step `o`, if any: a lap done (the `laps` count rose; `last_lap_s`
    /// its time) or the first step of a wall or robot contact.
    void note(std::size_t i, Srobot_step& o, unsigned laps, double last_lap_s, bool wall, bool robot);
    void push(Sstep&& s);

private:
    void write(const Sstep& s);
    void work();

    Cmcap_file file_;
    std::vector<std::string> frames_;
    std::vector<std::array<double, 4>> box_; ///< each robot's chassis: length, width, height, ride (m)
    std::vector<std::string> colour_;        ///< its colour's "r":…,"g":…,"b":…
    std::vector<double> scan_pose_[2]; ///< each robot's first scanner: forward and left (m)
    std::vector<double> scan_up_, scan_start_, scan_end_;
    std::deque<Sstep> queue_;
    std::vector<Sstep> spare_; ///< emptied steps, their buffers kept
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closing_ = false;
    std::thread worker_;
    std::uint16_t tf_ = 0, scene_ = 0, log_ = 0;
    std::vector<std::uint16_t> pose_, scan_; ///< per robot (scans: its first scanner's)
    std::vector<std::vector<std::uint16_t>> cameras_; ///< per robot, per camera
    std::vector<std::vector<std::pair<int, int>>> sizes_; ///< their pictures' width and height
    std::vector<unsigned> laps_;
    std::vector<bool> touching_;
    std::string text_; ///< a message's JSON, reused
};
