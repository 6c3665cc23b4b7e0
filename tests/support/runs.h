// The runner in this process, for tests: options writing into a scratch folder, and a run
// whose console output is kept.
#pragma once

#include "app/runner.h"
#include "support/scratch.h"

#include <string>

namespace test_support {

/// The built archive; telemetry, trace and summary named after `name` in `dir`.
Srun_options run_options_in(const Scratch_dir& dir, const std::string& name);
/// Runs `o`; returns the exit code, and what it printed (standard output, then standard
/// error) in `out`.
int run_in_process(const Srun_options& o, std::string* out = nullptr);

} // namespace test_support
