// Entry point: start the simulator, run it until the window closes, shut down.
#include "app/options.h"
#include "app/window_run.h"
#include "base/console_text.h"
#include "base/process.h"

#include <csignal>

namespace {

void on_stop_signal(int) { request_stop(); }

} // namespace

int main(int argc, char** argv)
{
    Swindow_options options;
    std::string error;
    if (!parse_window_options(argc, argv, options, error)) {
        console_error("zurido: " + error);
        return 2;
    }
    if (options.help) {
        console_write(window_usage());
        return 0;
    }
    if (options.version) {
        console_printf("zurido %s\n", zurido_version());
        return 0;
    }
    // The handlers go in after the parse, so --help and bad arguments end under the default signal
    // handling. With sa_flags left at zero there is no SA_RESTART: system calls that would
    // otherwise resume after the signal return early with EINTR instead.
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return run_window(options);
}
