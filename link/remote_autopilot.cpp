/*
 * Lets a client behind a `Cpilot_server` drive one robot (`control`) or a batch
 * (`exchange_batch`), one observation out and one answer back per step. `greet` comes first: the
 * choices in the hello decide the form in which batch observations go out and batch commands are
 * read. Failures are not thrown but left in flags such as `lost`, `interrupted` and
 * `close_requested`, which the caller reads after each call. `held_` carries the last steering and
 * throttle from step to step, so a step without a usable answer still has a command.
 */
#include "link/remote_autopilot.h"

#include "base/console_text.h"
#include "base/process.h"
#include "sim/robot.h"

#include <chrono>
#include <cstdio>

using namespace irr;

// The robot is kept by address, so it must outlive this object. `lockstep` only decides what a
// timeout means in `control`.
Cremote_autopilot::Cremote_autopilot(Cpilot_server& server, Crobot& robot, bool lockstep, int answer_wait_ms)
    : server_(server), robot_(&robot), lockstep_(lockstep), answer_wait_ms_(answer_wait_ms)
{
}

// Counts a bad message and tells both the console and the client, but keeps the connection. The
// result of the send is ignored; a broken connection shows at the next observation or read.
void Cremote_autopilot::report(const std::string& message)
{
    ++errors;
    console_printf("Autopilot link: %s\n", message.c_str());
    server_.send(pilot_error_line(message));
}

// Ends the link for good: later exchanges see `lost` and send nothing. Callers pass
// `send_failure()` as the argument, so it is read before the disconnect.
void Cremote_autopilot::lose(const std::string& reason)
{
    lost = true;
    lost_reason = reason;
    server_.disconnect();
}

// Returns true once a valid hello is stored. False means that either `interrupted` or `lost` was
// set, which tells a stopped run from a client that failed.
bool Cremote_autopilot::greet(const char* program, unsigned step_ms, int timeout_ms, int robots)
{
    if (!server_.send(pilot_hello_line(program, step_ms, robots, robot_ ? &robot_->description() : nullptr, track_length,
                                       race_line))) {
        if (stop_requested())
            interrupted = true;
        else
            lose(server_.send_failure() + " before its hello");
        return false;
    }
    std::string line, error;
    using clock = std::chrono::steady_clock;
    // With a timeout of 5000 ms and a bad line after 1200 ms, the next read gets the remaining
    // 3800 ms. Past the deadline the rest is clamped to 0, never negative.
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // One deadline for the whole exchange, however many bad lines come first.
        const long long left =
            std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count());
        const Cpilot_server::Eread r = server_.read_line(line, static_cast<int>(left));
        if (r == Cpilot_server::INTERRUPTED) {
            interrupted = true;
            return false;
        }
        if (r == Cpilot_server::CLOSED || r == Cpilot_server::TIMEOUT) {
            lose(r == Cpilot_server::CLOSED ? "the autopilot disconnected before its hello"
                                            : "the autopilot sent no hello within " + seconds_text(timeout_ms / 1000.0) + " s");
            return false;
        }
        Spilot_message m;
        if (r == Cpilot_server::TOO_LONG) {
            report("line longer than " + std::to_string(pilot_max_line) + " bytes");
            continue;
        }
        if (!parse_pilot_message(line, m, error)) {
            report(error);
            continue;
        }
        if (m.kind != Epilot_message::HELLO) {
            report("the first message is a hello");
            continue;
        }
        client_name = m.name;
        batch = m.batch;
        binary = m.binary;
        asks_robot = m.asks_robot;
        requested_robot = m.robot;
        ackermann = m.ackermann;
        // What it may ask, before anything else it is sent.
        if (ackermann && !server_.send(pilot_ackermann_line(robot_->drive_limits()))) {
            lose("the autopilot disconnected");
            return false;
        }
        if (client_name.empty())
            console_printf("Autopilot link: an autopilot without a name connected.\n");
        else
            console_printf("Autopilot link: \"%s\" connected.\n", console_text(client_name).c_str());
        return true;
    }
}

// Turns an accepted message into this step's command. `control` has already dealt with hello, save
// and restore, so whatever is neither reset nor close is a command.
void Cremote_autopilot::apply(const Spilot_message& m, f32 command[2])
{
    if (m.kind == Epilot_message::RESET) {
        reset_requested = true;
        reset_seeded = m.has_seed;
        reset_seed = m.seed;
        robot_->pilot_request = Crobot::PILOT_RESET;
        command[0] = command[1] = 0;
        return;
    }
    if (m.kind == Epilot_message::CLOSE) {
        close_requested = true;
        command[0] = command[1] = 0;
        return;
    }
    // The flag is shared with `exchange_batch`. `report` raises `errors` by one and the decrement
    // takes it back, so the count ends unchanged.
    if (m.limited && !told_limited_) {
        told_limited_ = true;
        report("steering or throttle outside -1..1: limited to it (said once)");
        --errors; // a warning, not a bad message
    }
    // The mode follows the latest command, so a client may switch between the two kinds. A
    // physical command leaves `held_` alone; its values reach the caller through `physical`.
    physical_ = m.physical;
    if (m.physical) {
        drive_ = m.drive;
        command[0] = held_[0];
        command[1] = held_[1];
        return;
    }
    command[0] = held_[0] = m.steering;
    command[1] = held_[1] = m.throttle;
}

// To be asked after `control`. The last physical command stays in force over a late answer, but
// not once the client is lost, so the zero command then stands. On false, `out` is untouched.
bool Cremote_autopilot::physical(Sackermann_command& out)
{
    if (!physical_ || lost)
        return false;
    out = drive_;
    return true;
}

// True only when a state was saved and the client told its number, so the caller goes on waiting
// for the real command. A restore returns false even when accepted: it is only noted in
// `restore_requested`, and this step's exchange ends.
bool Cremote_autopilot::keep_or_restore(bool save, long long state, long long step)
{
    if (!keeper) {
        report("save and restore work in zurido-run, for a run of one robot or a batch client");
        return false;
    }
    if (!save) {
        if (keeper->kept(state)) {
            restore_requested = state;
            return false;
        }
        report("there is no saved state " + std::to_string(state) + " (the last " + std::to_string(pilot_saved_states) +
               " are kept)");
        return false;
    }
    std::string error;
    const long long id = keeper->save(step, error);
    if (id < 0) {
        report(error);
        return false;
    }
    return send_observation(pilot_saved_line(id));
}

bool Cremote_autopilot::send_observation(const std::string& line)
{
    if (server_.send(line))
        return true;
    if (stop_requested())
        interrupted = true;
    else
        lose(server_.send_failure());
    return false;
}

// Handles every outcome the callers treat alike. TIMEOUT is passed back without any action,
// because `control` may survive it while a batch does not.
Cpilot_server::Eread Cremote_autopilot::wait_answer(std::chrono::steady_clock::time_point deadline, std::string& line,
                                                    const std::function<bool()>& meanwhile)
{
    using clock = std::chrono::steady_clock;
    const long long left =
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count());
    const Cpilot_server::Eread r = server_.read_line(line, static_cast<int>(left), meanwhile);
    if (r == Cpilot_server::INTERRUPTED)
        interrupted = true;
    else if (r == Cpilot_server::CLOSED)
        lose("the autopilot disconnected");
    else if (r == Cpilot_server::TOO_LONG)
        report("line longer than " + std::to_string(pilot_max_line) + " bytes");
    return r;
}

// True only when `out` holds commands for this observation. Unlike in `control`, the caller
// supplies the step number, a timeout always loses the client, and a line that cannot be parsed
// ends the exchange.
bool Cremote_autopilot::exchange_batch(long long step, u32 time_ms, const std::vector<Sautopilot_input>& in,
                                       const std::vector<Spilot_extra>& extra, Sbatch_commands& out,
                                       const std::function<bool()>& meanwhile)
{
    if (interrupted || lost)
        return false;
    if (!server_.connected()) {
        lose("the autopilot disconnected");
        return false;
    }
    ++steps;
    if (!send_observation(binary ? pilot_batch_observation_frame(step, time_ms, in, extra)
                                 : pilot_batch_observation_line(step, time_ms, in, extra)))
        return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answer_wait_ms_);
    std::string line, error;
    for (;;) {
        const Cpilot_server::Eread r = wait_answer(deadline, line, meanwhile);
        if (r == Cpilot_server::TIMEOUT)
            lose("the autopilot did not answer within " + seconds_text(answer_wait_ms_ / 1000.0) + " s");
        if (r != Cpilot_server::LINE)
            return false;
        std::vector<std::string> notices;
        if (!parse_batch_commands(line, in.size(), out, error, notices, ackermann)) {
            report(error);
            return false;
        }
        // Checked before the step number, so a close counts even if it names an older observation.
        if (out.close) {
            close_requested = true;
            return false;
        }
        if (out.save || out.restore) {
            // Saved: the commands are still to come, with a fresh wait for them.
            if (!keep_or_restore(out.save, out.state, step))
                return false;
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answer_wait_ms_);
            continue;
        }
        // While observation 12 waits, an answer marked 11 is dropped and the wait goes on under
        // the same deadline. An answer without a step is taken as current. Notices come after this
        // check, so a dropped answer raises none.
        if (out.has_step && out.step != step) {
            ++dropped_answers;
            continue;
        }
        for (const std::string& n : notices)
            report(n);
        if (out.limited && !told_limited_) {
            told_limited_ = true;
            report("steering or throttle outside -1..1: limited to it (said once)");
            --errors; // a warning, not a bad message
        }
        return true;
    }
}

// Starts from the held command, so an early return repeats the previous one unless the code sets
// zeros.
void Cremote_autopilot::control(const Sautopilot_input& input, f32 command[2])
{
    command[0] = held_[0];
    command[1] = held_[1];
    if (interrupted)
        return; // the run ends after this step; the client is told so then
    // The connection can be gone without `lose` having run; a reason already recorded is kept.
    if (lost || !server_.connected()) {
        lost = true;
        if (lost_reason.empty())
            lost_reason = "the autopilot disconnected";
        command[0] = command[1] = 0;
        return;
    }
    extra.laps = robot_->lap_count;
    extra.last_lap = robot_->lap_times.empty() ? 0 : robot_->lap_times.getLast();
    extra.best_lap = robot_->best_lap_time;
    extra.robot = robot_;
    // The number is used up even if the send fails, so no two observations share one.
    const long long step = steps++;
    if (!send_observation(pilot_observation_line(step, input, extra)))
        return;
    const int limit = answer_wait_ms_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
    std::string line, error;
    for (;;) {
        const Cpilot_server::Eread r = wait_answer(deadline, line);
        if (r == Cpilot_server::CLOSED)
            command[0] = command[1] = 0;
        if (r == Cpilot_server::TIMEOUT) {
            // In lockstep a silent client ends the link. Otherwise the run goes on, and an answer
            // to step 7 that arrives during step 8 is dropped if it names its step.
            if (lockstep_) {
                lose("the autopilot did not answer within " + seconds_text(limit / 1000.0) + " s");
                command[0] = command[1] = 0;
            } else {
                ++late_answers; // the previous command holds
            }
        }
        if (r != Cpilot_server::LINE)
            return; // on a line too long, the previous command holds
        Spilot_message m;
        if (!parse_pilot_message(line, m, error)) {
            report(error);
            return;
        }
        if (m.kind == Epilot_message::HELLO) {
            report("hello again in the middle of a run");
            return;
        }
        // An answer to another observation (a late one, or a step never sent): skip it.
        if (m.kind == Epilot_message::COMMAND && m.has_step && m.step != step) {
            // Only commands are matched to a step; a reset or close takes effect whenever it is
            // read.
            ++dropped_answers;
            continue;
        }
        if (m.kind == Epilot_message::SAVE || m.kind == Epilot_message::RESTORE) {
            if (!keep_or_restore(m.kind == Epilot_message::SAVE, m.state, step)) {
                // Separates an accepted restore, which asks the robot to hold, from a refused
                // request or failed save, where the previous command simply stands.
                if (restore_requested >= 0)
                    robot_->pilot_request = Crobot::PILOT_HOLD;
                return;
            }
            // Saved: the answer is still to come, with a fresh wait for it.
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
            continue;
        }
        apply(m, command);
        return;
    }
}
