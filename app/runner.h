// Runs without a window: the same world and frame, stepped on a fixed clock as fast as the
// machine goes, with wall contact, a per-step trace and a JSON summary.
#pragma once

#include "app/options.h"
#include "base/process.h"

#include <cstdint>
#include <string>

/// Exit codes of `zurido-run`.
enum Erun_exit : int {
    RUN_DONE = 0,            ///< reached its lap count or time
    RUN_START_FAILED = 1,    ///< start-up failed, or an output file could not be created
    RUN_BAD_ARGUMENTS = 2,   ///< nothing was run
    RUN_WALL_CONTACT = 3,    ///< --stop-on-contact and the robot touched a wall
    RUN_NO_PILOT = 4,        ///< --pilot and no autopilot connected in time
    RUN_PILOT_LOST = 5,      ///< --pilot and the autopilot disconnected or fell silent
    RUN_INTERRUPTED = 130,   ///< SIGINT or SIGTERM; every file is complete
};


/// The run itself; prints the start-up, lap and closing lines. Returns an `Erun_exit`.
int run_headless(const Srun_options& options);

/// FNV-1a (64 bits) of a file's bytes; `ok` false when it cannot be read.
std::uint64_t fnv1a64_file(const std::string& path, bool& ok);

