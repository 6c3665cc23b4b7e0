// The window's session: a live one (driven by hand, the built-in autopilot or one over the
// link), a replay, or a replay rendered into a video.
#pragma once

#include "app/options.h"

/// Runs the session the options ask for until the window closes; the process's exit code.
int run_window(const Swindow_options& options);
