// Recorded runs played again in the window: robots placed from their traces, step by step and
// interpolated between steps, on a replay clock that pauses, steps and runs from 1/8 to 64
// times real time. Nothing is simulated, so a replay looks the same on any machine.
#pragma once

#include "base/trace_reader.h"
#include "sim/race_rules.h"
#include "sim/sensor.h"

#include <irrlicht.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class Capp;
class Crobot;
class Csensor;
struct Sframe_commands;

class Creplay {
public:
    static constexpr int max_robots = 64;
    /// Speed factors are powers of two: 2^-3 (1/8) to 2^6 (64).
    static constexpr int slowest = -3, fastest = 6;

    /// One robot of one recorded run.
    struct Sreplayed {
        std::string name;
        int colour = 0;
        const Strace* run = nullptr;
        const Strace_robot* trace = nullptr;
        Crobot* robot = nullptr;
        std::vector<irr::u32> lap_done_ms; ///< when lap k + 1 was completed
        std::vector<irr::f32> lap_s;       ///< lap k + 1's time
        /// The robot's further sensors the run recorded, each with its place among a step's
        /// recorded values; and the names of those the run recorded that the robot lacks.
        std::vector<std::pair<Csensor*, size_t>> recorded_sensors;
        std::string missing_sensors;
    };

    Creplay();
    ~Creplay();
    Creplay(const Creplay&) = delete;
    Creplay& operator=(const Creplay&) = delete;

    /// Reads each RUN (a trace, or a run's folder holding trace.csv). False with one line in
    /// `error` (naming the file and the line) for anything that cannot be played.
    bool load(const std::vector<std::string>& runs, std::string& error);
    /// After the window's start-up: robot 0 is `app`'s own, the others are built in their
    /// colours; their animators stop (nothing is simulated). Lap times are rebuilt from the
    /// laps column and the arch. A run that does not fit the archive's circuit adds a line to
    /// `warnings`; it plays anyway.
    void attach(Capp& app, std::string& warnings);

    /// The replay clock in engine milliseconds of the runs, from `start_ms()` to `end_ms()`.
    double time() const { return time_; }
    double start_ms() const { return start_; }
    double end_ms() const { return end_; }
    void seek(double ms);
    bool paused() const { return paused_; }
    void set_paused(bool paused) { paused_ = paused; }
    /// 2^speed_exponent times real time.
    int speed_exponent() const { return speed_; }
    double speed() const;

    /// A frame: the clock moves on by the real time since the last frame (while playing), the
    /// robots stand where their runs had them, the HUD robot's values are set. Returns the
    /// HUD robot's commands, for the gauges.
    Sframe_commands frame(irr::u32 real_now);
    /// Places every robot at `time()` (no clock change).
    void place();
    /// Renders the replay from its start to its end into `video` (opened for `v`), `video_fps`
    /// frames a second of the runs' clock, after `attach` to an application drawing in memory.
    /// False, with one line in `error`, when the file cannot be written whole.
    static constexpr int video_fps = 30;
    bool film(Capp& app, const struct Svideo_options& v, class Cvideo_writer& video, std::string& error);
    /// Writes the runs as MCAP at `path` (as `zurido-run --mcap` writes a run), step by
    /// recorded step, after `attach`: each robot's pose and box, its first scanner's scans where
    /// the run recorded them, laps and contacts. False, with one line in `error`, when the file
    /// cannot be written whole.
    bool write_mcap(Capp& app, const std::string& path, std::string& error);
    /// Keys of a replay; true when the key was one.
    bool key(irr::EKEY_CODE key);
    /// The next moment after now when a robot starts touching a wall or another robot; false
    /// when there is none.
    bool next_contact(double& ms) const;

    int size() const { return static_cast<int>(robots_.size()); }
    const Sreplayed& robot(int i) const { return robots_[static_cast<size_t>(i)]; }
    /// The recorded step robot `i` stood at at `time()` (the last one at or before it).
    const Strace_step& step_now(int i) const;
    /// Robot `i`'s laps completed at `time()`.
    unsigned laps_now(int i) const;
    /// By laps completed at `time()`, then by when the last one was completed.
    std::vector<int> standings() const;
    /// Robot i's place at this moment, in the race's terms.
    Srace_standing standing(int i) const;

    /// The replay line, in the run's time: "Replay 12.34 s / 173.40 s  x4  paused  wall contact".
    std::wstring status_line() const;
    /// A short word after a key (no further contact...), shown for a while.
    std::string notice;

private:
    size_t index_at(const Strace_robot& r, double ms) const;
    void build_laps(Sreplayed& r, const Capp& app);
    /// Pairs the run's recorded sensors with the robot's, by name, kind and size.
    void match_sensors(Sreplayed& r) const;

    std::vector<Strace_column_form> trace_forms_ = trace_column_forms();
    std::vector<std::unique_ptr<Strace>> runs_;
    std::vector<std::string> run_names_;
    std::vector<Sreplayed> robots_;
    std::vector<std::unique_ptr<Crobot>> owned_;
    std::vector<irr::scene::ISceneNodeAnimator*> stopped_; ///< kept for the robots' pointers
    Capp* app_ = nullptr;
    double time_ = 0, start_ = 0, end_ = 0;
    bool paused_ = false;
    int speed_ = 0;
    irr::u32 last_real_ = 0;
    bool clock_started_ = false;
    irr::u32 notice_until_ = 0;
};
