// The window's autopilot: a connected client drives once engaged, else the built-in autopilot.
#pragma once

#include "link/remote_autopilot.h"
#include "link/server.h"
#include "sim/autopilot.h"

#include <string>

class Crobot;

/// The window's autopilot with a link: on engagement (F3) a connected autopilot drives, else
/// the built-in one. Answers are awaited for at most `answer_wait_ms` a frame; a late one
/// leaves the previous command in force. A lost link hands over to the built-in autopilot.
class Cswitching_autopilot : public Cautopilot {
public:
    static constexpr int answer_wait_ms = 5;

    /// `listener` is where clients connect; `step_ms`: the window's fixed frame step, 0 when
    /// frames follow the clock. In a race (`robots` above 1) this is robot `robot_index`'s
    /// autopilot: its client is told so, and clients beyond one per robot are not turned away
    /// (the next robot's engagement may take them).
    Cswitching_autopilot(Cpilot_server& listener, Crobot& robot, unsigned step_ms, Cautopilot& built_in,
                         int answer_wait = answer_wait_ms, int robot_index = 0, int robots = 1);
    void control(const Sautopilot_input& input, irr::f32 command[2]) override;
    /// "Autopilot link: ..." with the counts, for the closing console line.
    std::string closing_line() const;

private:
    Cpilot_server connection_; ///< this robot's client
public:
    Cremote_autopilot remote;

private:
    Cpilot_server& listener_;
    Cautopilot& built_in_;
    unsigned step_ms_;
    int robot_index_, robots_;
    bool greeted_ = false;
    bool driving_ = false; ///< the remote autopilot drives since the last engagement
};
