/*
 * Builds run options whose output files share one name stem, and runs them in the test's own
 * process with both output streams caught.
 */
#include "support/console_capture.h"
#include "support/runs.h"

#include <gtest/gtest.h>

namespace test_support {

Srun_options run_options_in(const Scratch_dir& dir, const std::string& name)
{
    Srun_options o;
    o.archive = built_archive();
    o.telemetry = dir.file(name + ".csv");
    o.trace = dir.file(name + "-trace.csv");
    o.summary = dir.file(name + ".json");
    return o;
}

int run_in_process(const Srun_options& o, std::string* out)
{
    Console_capture console;
    ::testing::internal::CaptureStderr();
    const int code = run_headless(o);
    const std::string text = console.take();
    // Fetched even when `out` is null, because this call also ends the stderr capture.
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (out)
        *out = text + err;
    return code;
}

} // namespace test_support
