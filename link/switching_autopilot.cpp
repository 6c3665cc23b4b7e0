#include "link/switching_autopilot.h"

#include "base/console_text.h"

#include <cstdio>

using namespace irr;

Cswitching_autopilot::Cswitching_autopilot(Cpilot_server& listener, Crobot& robot, unsigned step_ms,
                                           Cautopilot& built_in, int answer_wait, int robot_index, int robots)
    : remote(connection_, robot, false, answer_wait), listener_(listener), built_in_(built_in), step_ms_(step_ms),
      robot_index_(robot_index), robots_(robots)
{
}

void Cswitching_autopilot::control(const Sautopilot_input& input, f32 command[2])
{
    if (input.start) {
        // Engagement: take a waiting autopilot now, greet it once.
        driving_ = false;
        if (!greeted_ && !connection_.connected() && listener_.accept_client(0)) {
            connection_.adopt_client(listener_.release_client());
            // Alone, a second client is turned away while this one drives; in a race the next
            // robot's engagement takes it.
            if (robots_ <= 1)
                connection_.watch_listener(listener_);
            remote.lost = false;
            remote.lost_reason.clear();
            // On a fixed frame step the window's steps have a length, as the runner's do.
            greeted_ = remote.greet("zurido", step_ms_, 2000, robots_);
            if (greeted_ && robots_ > 1) {
                connection_.send(pilot_race_line(robot_index_, {}));
                console_printf("Autopilot link: \"%s\" drives robot %d.\n", console_text(remote.client_name, 60).c_str(),
                            robot_index_);
            }
        }
        driving_ = greeted_ && connection_.connected();
    }
    if (!driving_) {
        built_in_.control(input, command);
        return;
    }
    remote.control(input, command);
    if (remote.lost) {
        console_printf("Autopilot link: %s; the built-in autopilot drives.\n", remote.lost_reason.c_str());
        connection_.disconnect();
        greeted_ = driving_ = false;
        built_in_.control(input, command);
    }
}

std::string Cswitching_autopilot::closing_line() const
{
    char text[160];
    std::snprintf(text, sizeof text, "Autopilot link: %lld observations, %lld late answers, %lld bad messages.\n",
                  remote.steps, remote.late_answers, remote.errors);
    return text;
}
