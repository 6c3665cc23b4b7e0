// The command lines of both programs, read in one place with getopt_long: `zurido` (the
// window) and `zurido-run` (without one). A bad argument gets one line naming the option.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// A video of a run or a replay (`--video` and its companions).
struct Svideo_options {
    std::string path;                       ///< empty: no video
    unsigned width = 640, height = 360;
    std::string view = "follow";            ///< "onboard", "follow" or "above"
    unsigned robot = 0;                     ///< whose view
};

struct Srun_options {
    unsigned step_ms = 10;
    unsigned laps = 5;
    double time_s = 120;
    bool seeded = false;
    std::uint64_t seed = 0;
    std::string archive = "sim.pk3";
    std::string telemetry = "telemetry_file.csv";
    std::string robot;   ///< a robot description; empty: the archive's or the design's
    std::string obstacles; ///< a file of obstacles for this run; empty: the archive's alone
    std::string randomise; ///< what varies from episode to episode; empty: nothing
    std::string mcap;    ///< also write the run as MCAP; empty: no
    std::string trace;   ///< empty: no trace
    std::string summary; ///< empty: no summary
    bool stop_on_contact = false;
    std::string contact = "pass";           ///< --contact: pass, stop or push
    unsigned robots = 1;                    ///< robots on the track, 1 to 16 (256 apart)
    bool apart = false;                     ///< a batch: robots that neither see nor touch each other
    unsigned threads = 0;                   ///< a batch's threads; 0: one per core it may run on
    unsigned pilots = 0;                    ///< with --pilot: robots 0..pilots-1 are linked (0: all)
    bool pilot = false;                     ///< an external autopilot drives, in lockstep
    unsigned pilot_port = 5555;             ///< 0: any free port (printed)
    std::string pilot_address = "127.0.0.1";
    double pilot_wait_s = 30;               ///< for the autopilot to connect
    double pilot_timeout_s = 10;            ///< for each answer
    Svideo_options video;
    bool help = false;
    bool version = false;
};

/// The window's options; without any, the window is exactly as designed.
struct Swindow_options {
    long autopilot_port = -1;  ///< -1: no link
    std::string trace;         ///< empty: no trace
    unsigned frame_step_ms = 0; ///< 0: frames follow the real clock
    unsigned robots = 1;        ///< robots on the track, 1 to 16
    std::string archive = "sim.pk3";
    std::string telemetry = "telemetry_file.csv";
    std::string robot; ///< a robot description; empty: the archive's or the design's
    std::string obstacles; ///< a file of obstacles; empty: the archive's alone
    std::string contact = "pass"; ///< --contact: pass, stop or push
    std::vector<std::string> replay; ///< runs to play again (traces or run folders); none: live
    Svideo_options video;            ///< with a replay: written to a file instead of shown
    std::string mcap;                ///< with a replay: written as MCAP instead of shown
    bool help = false;
    bool version = false;
};

/// Parses `zurido-run`'s command line. On a bad argument returns false and sets `error` to one
/// line naming the option.
bool parse_run_options(int argc, char** argv, Srun_options& options, std::string& error);
/// Parses `zurido`'s command line, as `parse_run_options` does.
bool parse_window_options(int argc, char** argv, Swindow_options& options, std::string& error);

/// The `--help` texts.
const char* run_usage();
const char* window_usage();
