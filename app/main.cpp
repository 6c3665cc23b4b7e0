// Entry point: start the simulator, run it until the window closes, shut down.
#include "app/app.h"
#include "sim/autopilot.h"

#include <csignal>
#include <cstdio>
#include <memory>

namespace {

void on_stop_signal(int) { request_stop(); }

} // namespace

int main()
{
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    // The autopilot outlives the application object.
    static std::unique_ptr<Cbasic_autopilot> pilot(new Cbasic_autopilot());
    int code = 0;
    {
        Capp app;
        if (app.init()) {
            app.set_autopilot(pilot.get());
            app.run();
        } else {
            std::fputs("Init failed!\n", stdout);
            std::fputs("\n", stdout);
            std::fflush(stdout);
            code = 1;
        }
    }
    return code;
}
