// Entry point: start the simulator, run it until the window closes, shut down.
#include "app/app.h"
#include "sim/autopilot.h"
#include "sim/pilot_link.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

void on_stop_signal(int) { request_stop(); }

// The window's one option, --autopilot-port PORT; every other argument is ignored, as always.
// Returns false on a bad port; `port` stays -1 without the option.
bool read_port(int argc, char** argv, long& port)
{
    port = -1;
    for (int i = 1; i < argc; ++i) {
        const char* value = nullptr;
        if (std::strcmp(argv[i], "--autopilot-port") == 0)
            value = i + 1 < argc ? argv[++i] : "";
        else if (std::strncmp(argv[i], "--autopilot-port=", 17) == 0)
            value = argv[i] + 17;
        else
            continue;
        char* end = nullptr;
        port = std::strtol(value, &end, 10);
        if (!*value || *end || port < 1 || port > 65535) {
            std::fprintf(stderr, "zurido: --autopilot-port must be a port from 1 to 65535, not '%s'\n", value);
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    long port = -1;
    if (!read_port(argc, argv, port))
        return 2;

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
            if (port < 0) {
                app.set_autopilot(pilot.get());
                app.run();
            } else {
                // An autopilot in another process may drive: F3 hands it the wheel.
                Cpilot_server server;
                std::string error;
                if (!server.listen("127.0.0.1", static_cast<unsigned>(port), error)) {
                    std::printf("Autopilot link: %s.\n", error.c_str());
                    std::fflush(stdout);
                    return 1;
                }
                std::printf("Autopilot link: listening on 127.0.0.1:%ld; F3 engages a connected autopilot.\n", port);
                std::fflush(stdout);
                Cswitching_autopilot switching(server, app, *pilot);
                app.set_autopilot(&switching);
                app.run();
                app.set_autopilot(pilot.get());
                std::fputs(switching.closing_line().c_str(), stdout);
                std::fflush(stdout);
            }
        } else {
            std::fputs("Init failed!\n", stdout);
            std::fputs("\n", stdout);
            std::fflush(stdout);
            code = 1;
        }
    }
    return code;
}
