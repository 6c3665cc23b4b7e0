// The runner's own parts, shared by its files: the run's stages (app/runner.cpp), its link
// to the autopilots and the batch (app/run_link.cpp) and its summary and closing lines
// (app/run_summary.cpp).
#pragma once

#include "app/run_mcap.h"
#include "app/app.h"
#include "app/race.h"
#include "app/runner.h"
#include "app/trace.h"
#include "app/video.h"
#include "link/hub.h"
#include "link/remote_autopilot.h"
#include "sim/autopilot.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct File_closer {
    void operator()(std::FILE* f) const
    {
        if (f)
            std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, File_closer>;

/// Creates `path` (nothing when empty); false, with the console line, when it cannot.
bool open_output(const std::string& path, const char* what, File& file);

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
    irr::f32 held[2] = {0, 0};
    bool physical_held = false; ///< the command is in physical units: `drive`
    Sackermann_command drive;
    void control(const Sautopilot_input&, irr::f32 command[2]) override
    {
        command[0] = held[0];
        command[1] = held[1];
    }
    bool physical(Sackermann_command& out) override
    {
        out = drive;
        return physical_held;
    }
};

/// The summary, whatever way the run ended; `race` is null when start-up failed.
std::string summary_text(const Srun_options& o, const Run_record& r, const Crace* race,
                         const std::vector<Link>& links, const std::vector<std::string>& telemetry_hashes,
                         const std::string& trace_hash);
/// The race's closing lines: one per robot, in the order of the standings.
void print_standings(const Crace& race);
/// 16 hex digits.
std::string hex64(std::uint64_t v);
void say(const std::string& line);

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
    bool add_opponents();
    int connect_pilots();
    int loop();
    bool pilot_ends();
    Eflow exchange_batch();
    void after_step();
    void tell_pilots();
    /// Robot `e`'s nearest obstacle and its episode for its observation (`measured`: after a step).
    void tell_obstacles(const Crace::Sentry& e, bool measured, Spilot_extra& x) const;
    bool write_step();
    /// Engages the robots waiting for their start observation.
    void engage_waiting();
    /// The run back at a saved state, about to send the observation pending then again.
    void restore(long long state);
    /// Goes back to the state the client asked for, between two stages; false when none was.
    bool take_restore();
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
    std::shared_ptr<const Ccentre_line> race_line;   ///< null: the track has none
    std::vector<Sobstacle> obstacles;                ///< this run's (`--obstacles`)
    std::vector<Sopponent> opponents;                ///< and its opponents
    bool obstacles_refused = false;                  ///< one stands off the circuit or on the start
    Srandomisation randomisation;                    ///< `--randomise`: empty, nothing varies
    /// Obstacles stand on the track, or are drawn for episodes: the trace and the observations
    /// tell the nearest.
    bool has_obstacles() const;
    /// What draws the episodes, made once the world is: false, with its line, when refused.
    bool prepare_randomisation();
    std::shared_ptr<const Cepisode_drawer> drawer; ///< null: nothing varies
    /// Randomised episodes for the robots, each from its run's seed.
    void randomise();
    bool lines_loaded = false; ///< the archive's centre and race lines, read once
    /// Beside a trace (a regular file's): the episodes drawn, and the opponents' places.
    File episodes_file, opponents_file;
    Crun_mcap mcap; ///< `--mcap`
    std::string episodes_path, opponents_path;
    /// Opens them where the run has them; false, with the console line, when one cannot be made.
    bool open_side_files();
    /// Robot i's episode, just drawn, into its side file.
    void write_episode(int i);
    std::vector<Sautopilot_input> batch_inputs;
    std::vector<Spilot_extra> batch_extras;
    Sbatch_commands batch_answer;
};
