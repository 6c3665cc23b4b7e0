// Entry point of the runner without a window.
#include "app/app.h"
#include "base/console_text.h"
#include "app/runner.h"

#include <csignal>
#include <cstdio>

namespace {

// It does nothing but pass on the request; the run ends where it asks for it, as connect_pilots
// does when a wait brings no client.
void on_stop_signal(int) { request_stop(); }

} // namespace

int main(int argc, char** argv)
{
    Srun_options options;
    std::string error;
    if (!parse_run_options(argc, argv, options, error)) {
        console_error("zurido-run: " + error);
        return RUN_BAD_ARGUMENTS;
    }
    if (options.help) {
        console_write(run_usage());
        return 0;
    }
    if (options.version) {
        console_printf("zurido-run %s\n", zurido_version());
        return 0;
    }
    // Zeroed flags leave out SA_RESTART, so a signal cuts a blocking system call short with EINTR.
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return run_headless(options);
}
