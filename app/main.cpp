// Entry point: start the simulator, run it until the window closes, shut down.
#include "app/app.h"
#include "app/trace.h"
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

// The window's options, --autopilot-port PORT, --trace PATH and --frame-step MS; every other
// argument is ignored, as always. False (after saying why) on a bad value.
struct Window_options {
    long port = -1;
    std::string trace;
    long frame_step = 0;
};

bool read_options(int argc, char** argv, Window_options& o)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* value = nullptr;
        std::string name;
        for (const char* option : {"--autopilot-port", "--trace", "--frame-step"}) {
            const size_t n = std::strlen(option);
            if (std::strcmp(arg, option) == 0) {
                name = option;
                value = i + 1 < argc ? argv[++i] : "";
            } else if (std::strncmp(arg, option, n) == 0 && arg[n] == '=') {
                name = option;
                value = arg + n + 1;
            }
        }
        if (name == "--autopilot-port") {
            char* end = nullptr;
            o.port = std::strtol(value, &end, 10);
            if (!*value || *end || o.port < 1 || o.port > 65535) {
                std::fprintf(stderr, "zurido: --autopilot-port must be a port from 1 to 65535, not '%s'\n", value);
                return false;
            }
        } else if (name == "--frame-step") {
            char* end = nullptr;
            o.frame_step = std::strtol(value, &end, 10);
            if (!*value || *end || o.frame_step < 1 || o.frame_step > 100) {
                std::fprintf(stderr, "zurido: --frame-step must be a whole number of milliseconds from 1 to 100, not '%s'\n",
                             value);
                return false;
            }
        } else if (name == "--trace") {
            if (!*value) {
                std::fprintf(stderr, "zurido: --trace needs a file name\n");
                return false;
            }
            o.trace = value;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Window_options options;
    if (!read_options(argc, argv, options))
        return 2;
    const long port = options.port;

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
        app.frame_step_ms = static_cast<irr::u32>(options.frame_step);
        // The trace of a session driven by hand or by an autopilot, as the runner writes it.
        Ctrace_writer trace;
        std::unique_ptr<Cwall_contact> walls;
        if (!options.trace.empty()) {
            std::string error;
            if (!trace.open(options.trace, error)) {
                std::fprintf(stderr, "zurido: cannot create the trace file %s (%s)\n", options.trace.c_str(),
                             error.c_str());
                return 1;
            }
        }
        if (app.init()) {
            if (trace.is_open()) {
                walls.reset(new Cwall_contact(robot_wall_contact(app)));
                app.frame_observer = [&](irr::u32 now, const Sframe_commands& c) {
                    trace.write(app, now, c, walls->measure());
                };
            }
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
                // On a fixed frame step the run does not keep up with the clock anyway: wait for
                // the answer as long as a second, so that a slow machine drives the same run.
                Cswitching_autopilot switching(server, app, *pilot,
                                               options.frame_step ? 1000 : Cswitching_autopilot::answer_wait_ms);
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
