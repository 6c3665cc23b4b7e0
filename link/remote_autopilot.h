// An autopilot in another process, behind the autopilot interface: observations out, commands
// back, over one connection.
#pragma once

#include "link/protocol.h"
#include "link/server.h"
#include "sim/autopilot.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class Crobot;

/// Where a client's saves go (the runner). Without one, save and restore are refused.
class Cstate_keeper {
public:
    virtual ~Cstate_keeper() = default;
    /// Keeps the run's state as it is now, observation `observation` pending; its number, or
    /// -1 with the reason in `error`.
    virtual long long save(long long observation, std::string& error) = 0;
    virtual bool kept(long long state) const = 0;
};

/// An autopilot in another process, behind `Cautopilot`. In lockstep (the runner) every
/// observation waits for its answer; otherwise (the window) the answer is awaited for at most
/// `answer_wait_ms` and the previous command holds when it is late.
class Cremote_autopilot : public Cautopilot {
public:
    /// `robot` gives laps and lap times and takes the client's resets (as the reset key); both
    /// outlive this object. In lockstep `answer_wait_ms` is how long a silent client is waited for.
    Cremote_autopilot(Cpilot_server& server, Crobot& robot, bool lockstep, int answer_wait_ms);

    void control(const Sautopilot_input& input, irr::f32 command[2]) override;
    /// Its last command, when it was in physical units.
    bool physical(Sackermann_command& out) override;

    /// Opening exchange with a freshly connected client: hello out, its hello back.
    bool greet(const char* program, unsigned step_ms, int timeout_ms, int robots = 1);
    /// The robot this autopilot drives from now on.
    void drive(Crobot& robot) { robot_ = &robot; }
    /// A batch client's step: one observation line for every robot out, its commands back.
    /// False when no commands came to use: a bad line (told, counted; the observation is used
    /// up), or the client is lost, closed or the wait was interrupted (see the flags).
    /// Once the observation is out and until the answer comes, `meanwhile` (if given) does
    /// other work, a piece a call, until it returns false.
    bool exchange_batch(long long step, irr::u32 time_ms, const std::vector<Sautopilot_input>& in,
                        const std::vector<Spilot_extra>& extra, Sbatch_commands& out,
                        const std::function<bool()>& meanwhile = nullptr);

    /// The command that holds when an answer cannot be used.
    const irr::f32* held() const { return held_; }
    void hold(irr::f32 steering, irr::f32 throttle) { held_[0] = steering, held_[1] = throttle; }

    Spilot_extra extra;          ///< filled by the caller before each step (contact, clearance)
    Cstate_keeper* keeper = nullptr; ///< takes saves; null: save and restore are refused
    double track_length = 0;     ///< mm of the track's centre line, told in the hello; 0: none
    const Ccentre_line* race_line = nullptr; ///< the track's race line, told in the hello; null: none
    bool reset_seeded = false;   ///< the reset asked for gave a seed...
    std::uint64_t reset_seed = 0; ///< ...this one
    bool reset_requested = false; ///< the client asked for a reset (its robot's step does it, as the reset key)
    /// The kept state the client asked to go back to, -1: none. Its robot's step stops before
    /// anything moves (a batch's exchange returns); the keeper's owner then takes the run back
    /// there, which sends the observation pending at the save again.
    long long restore_requested = -1;
    bool close_requested = false; ///< the client said it is done
    bool lost = false;           ///< the client went away or stopped answering
    bool interrupted = false;    ///< a stop request ended a wait; the client is still connected
    std::string lost_reason;
    std::string client_name;     ///< valid UTF-8, at most 200 characters
    bool batch = false;             ///< its hello asked for the whole batch...
    bool binary = false;            ///< ...with observations in the binary form
    bool ackermann = false;         ///< its hello asked to command in physical units
    bool asks_robot = false;        ///< its hello asked for a robot...
    long long requested_robot = -1; ///< ...this one
    long long steps = 0;         ///< observations sent
    long long late_answers = 0;  ///< answers that came after their step (window)
    long long dropped_answers = 0; ///< commands whose step was not the pending observation's
    long long errors = 0;        ///< bad messages received

private:
    bool physical_ = false; ///< the last command was in physical units...
    Sackermann_command drive_; ///< ...this one
    void report(const std::string& message);
    void lose(const std::string& reason);
    /// Sends an observation; false (interrupted or lost) when it could not.
    bool send_observation(const std::string& line);
    /// The next line until `deadline`; an interruption, a lost client or a line too long is
    /// dealt with here (flags, report) and returned for the caller to stop on.
    Cpilot_server::Eread wait_answer(std::chrono::steady_clock::time_point deadline, std::string& line,
                                     const std::function<bool()>& meanwhile = nullptr);
    void apply(const Spilot_message& m, irr::f32 command[2]);
    /// A save or a restore answering observation `step`: true when the answer is still to
    /// come (saved); false when the observation is used up (refused, or a restore of a kept
    /// state, then in `restore_requested`).
    bool keep_or_restore(bool save, long long state, long long step);

    Cpilot_server& server_;
    Crobot* robot_;
    bool lockstep_;
    int answer_wait_ms_;
    irr::f32 held_[2] = {0, 0};
    bool told_limited_ = false;
};
