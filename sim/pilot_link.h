// The link to an autopilot in another process: newline-delimited JSON over TCP. The simulator
// listens, the autopilot connects; each step the simulator sends an observation and takes the
// command back where the built-in autopilot's `control` would stand.
#pragma once

#include "sim/autopilot.h"
#include "sim/robot_description.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class Crobot;

constexpr int pilot_protocol_version = 1;
/// Longest line either side may send, newline included; longer ones are refused unread.
constexpr std::size_t pilot_max_line = 65536;

enum class Epilot_message { HELLO, COMMAND, RESET, CLOSE };

/// One message from the autopilot.
struct Spilot_message {
    Epilot_message kind = Epilot_message::COMMAND;
    std::string name;        ///< HELLO: the autopilot's name
    irr::f32 steering = 0;   ///< COMMAND: limited to -1..1
    irr::f32 throttle = 0;
    bool limited = false;    ///< COMMAND: a value lay outside -1..1
    bool has_step = false;   ///< COMMAND: `step` was given
    long long step = -1;     ///< COMMAND: the observation it answers; -1 for a step no observation has
    bool batch = false;      ///< HELLO: takes every linked robot at once (one message per step)
    bool asks_robot = false; ///< HELLO: asks for a robot in a race...
    long long robot = -1;    ///< ...this one (within -1000000..1000000; it may name none)
};

/// Parses one line (without its newline). False with a one-line reason for anything that is
/// not a well-formed message: bad JSON, an unknown type, a missing, non-numeric or infinite field.
bool parse_pilot_message(const std::string& line, Spilot_message& out, std::string& error);

/// What the simulator tells the autopilot each step besides the autopilot input.
struct Spilot_extra {
    irr::u32 laps = 0;
    irr::f32 last_lap = 0; ///< s, 0 before the first lap
    irr::f32 best_lap = 0; ///< s, 0 before the first lap
    int contact = -1;      ///< 1 touching a wall, 0 not, -1 not measured (the window)
    irr::f32 clearance = -1; ///< mm; -1 beyond the measuring range or not measured
    /// In a race only (otherwise left out of the observation): touching another robot (-1 not
    /// measured yet), the gap to the nearest one (-1 beyond the range or not measured), which
    /// one (-1 none), and the position now.
    bool race = false;
    int robot_contact = -1;
    irr::f32 robot_clearance = -1;
    int nearest_robot = -1;
    int position = 0;
    /// A robot other than the design's: its single beams by name and its scans join the
    /// observation.
    const Crobot* robot = nullptr;
};

/// One robot of a race's field, as the race message lists it.
struct Spilot_field_entry {
    int robot;
    std::string name;
    std::string driver; ///< "link" or "built-in"
};

/// The observation line (with its newline) for step `step`.
std::string pilot_observation_line(long long step, const Sautopilot_input& in, const Spilot_extra& extra);
/// The simulator's opening line; `step_ms` 0 when steps follow the wall clock (the window).
/// In a race (`robots` above 1) it also says how many robots there are.
std::string pilot_hello_line(const char* program, unsigned step_ms, int robots = 1,
                             const Srobot_description* robot = nullptr);
/// {"type":"race","robot":R,"field":[...]} and a newline: which robot the client drives.
std::string pilot_race_line(int robot, const std::vector<Spilot_field_entry>& field);
/// {"type":"error","message":...} and a newline.
std::string pilot_error_line(const std::string& message);
/// {"type":"end","reason":...} and a newline.
std::string pilot_end_line(const std::string& reason);

/// A batch client's answer to one batch observation: a command per robot, and the robots to
/// put back at the start.
struct Sbatch_commands {
    bool has_step = false;            ///< `step` was given
    long long step = -1;              ///< the observation answered; -1 for one no observation has
    std::vector<irr::f32> steering;   ///< per robot, limited to -1..1
    std::vector<irr::f32> throttle;
    std::vector<bool> usable;         ///< per robot: its command could be read
    std::vector<int> resets;          ///< robot indices, each once, in the order given
    bool close = false;               ///< the client is done
    bool limited = false;             ///< a value lay outside -1..1
};

/// Parses a batch client's line for `robots` robots. False, with a one-line reason, when the
/// line cannot be used at all (bad JSON, another type, arrays of the wrong length); otherwise
/// true, with a line in `notices` for each robot whose command or reset could not be used
/// (the others' are).
bool parse_batch_commands(const std::string& line, std::size_t robots, Sbatch_commands& out, std::string& error,
                          std::vector<std::string>& notices);
/// The batch observation line (with its newline) for observation `step`: every field an array
/// over the robots.
std::string pilot_batch_observation_line(long long step, irr::u32 time_ms, const std::vector<Sautopilot_input>& in,
                                         const std::vector<Spilot_extra>& extra);

/// Cuts a byte stream into lines of at most `max` bytes (newline included) without ever
/// holding more than that: a longer line is dropped up to its newline and reported once.
class Cline_splitter {
public:
    enum Eresult { NONE, LINE, TOO_LONG };
    explicit Cline_splitter(std::size_t max) : max_(max) {}
    /// How many bytes the next `feed` may take.
    std::size_t room() const;
    void feed(const char* data, std::size_t size);
    /// The next whole line without its newline (and without a \r before it), if any.
    Eresult next(std::string& line);
    void clear();
    std::size_t held() const { return buffer_.size(); }

private:
    std::size_t max_;
    std::string buffer_;
    bool skipping_ = false;
    bool too_long_ = false;
};

/// An address to listen on: numeric IPv4 or IPv6 (brackets allowed) or `localhost`.
/// False with a one-line reason for anything else.
bool check_listen_address(const std::string& address, std::string& error);
/// True for an address that other machines can reach (not loopback).
bool listen_address_is_open(const std::string& address);
/// `address:port`, with brackets around an IPv6 address.
std::string address_and_port(const std::string& address, unsigned port);
/// Seconds for the console: 0.5, 2, 10.
std::string seconds_text(double seconds);

/// The listening socket and the one connected autopilot. Every read is bounded in size and
/// time; a second autopilot is told why in one line and closed. Every wait also ends on a
/// stop request (SIGINT, SIGTERM).
class Cpilot_server {
public:
    Cpilot_server();
    ~Cpilot_server();
    Cpilot_server(const Cpilot_server&) = delete;
    Cpilot_server& operator=(const Cpilot_server&) = delete;

    /// Listens on `address` (see check_listen_address) and `port` (0: any free port). False with a reason.
    bool listen(const std::string& address, unsigned port, std::string& error);
    unsigned port() const { return port_; }
    bool connected() const { return client_ >= 0; }
    /// Waits up to `timeout_ms` for a client (-1: no limit). True once one is connected.
    bool accept_client(int timeout_ms);
    /// Sends a whole line, waiting at most `send_timeout_ms` for a client that does not read.
    /// False when it could not: the client is gone or stalled (disconnected, `send_failure`
    /// says which) or a stop was requested (still connected).
    bool send(const std::string& line);
    /// Why the last failed `send` failed, for the console.
    const std::string& send_failure() const { return send_failure_; }
    int send_timeout_ms = 2000;

    enum Eread { LINE, TIMEOUT, TOO_LONG, CLOSED, INTERRUPTED };
    /// The next line without its newline, waiting up to `timeout_ms` (-1: no limit). A line
    /// longer than the limit is skipped up to its newline and reported as TOO_LONG.
    Eread read_line(std::string& line, int timeout_ms);
    void disconnect();
    /// Hands the connected client over (its descriptor, or -1); this server may accept the next.
    int release_client();
    /// Takes over a client another server accepted; this one only talks to it.
    void adopt_client(int descriptor);
    /// While waiting on its client, also turns away clients of `listener` (not owned) who
    /// come when no more are wanted.
    void watch_listener(const Cpilot_server& listener) { watched_ = listener.listener_; }
    /// Turns away, in one line each, clients that connect when no more are wanted.
    void turn_away_others();
    /// Microseconds to look for an answer before sleeping on it (0: sleep at once).
    int spin_us = 50;

private:
    int listener_;
    int watched_ = -1;
    int client_;
    unsigned port_;
    Cline_splitter lines_;
    std::string send_failure_;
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

    /// Opening exchange with a freshly connected client: hello out, its hello back.
    bool greet(const char* program, unsigned step_ms, int timeout_ms, int robots = 1);
    /// The robot this autopilot drives from now on.
    void drive(Crobot& robot) { robot_ = &robot; }
    /// A batch client's step: one observation line for every robot out, its commands back.
    /// False when no commands came to use: a bad line (told, counted; the observation is used
    /// up), or the client is lost, closed or the wait was interrupted (see the flags).
    bool exchange_batch(long long step, irr::u32 time_ms, const std::vector<Sautopilot_input>& in,
                        const std::vector<Spilot_extra>& extra, Sbatch_commands& out);

    Spilot_extra extra;          ///< filled by the caller before each step (contact, clearance)
    bool reset_requested = false; ///< the client asked for a reset (done at once, as the reset key)
    bool close_requested = false; ///< the client said it is done
    bool lost = false;           ///< the client went away or stopped answering
    bool interrupted = false;    ///< a stop request ended a wait; the client is still connected
    std::string lost_reason;
    std::string client_name;     ///< valid UTF-8, at most 200 characters
    bool batch = false;             ///< its hello asked for the whole batch
    bool asks_robot = false;        ///< its hello asked for a robot...
    long long requested_robot = -1; ///< ...this one
    long long steps = 0;         ///< observations sent
    long long late_answers = 0;  ///< answers that came after their step (window)
    long long dropped_answers = 0; ///< commands whose step was not the pending observation's
    long long errors = 0;        ///< bad messages received

private:
    void report(const std::string& message);
    void lose(const std::string& reason);
    /// Sends an observation; false (interrupted or lost) when it could not.
    bool send_observation(const std::string& line);
    /// The next line until `deadline`; an interruption, a lost client or a line too long is
    /// dealt with here (flags, report) and returned for the caller to stop on.
    Cpilot_server::Eread wait_answer(std::chrono::steady_clock::time_point deadline, std::string& line);
    void apply(const Spilot_message& m, irr::u32 now, irr::f32 command[2]);

    Cpilot_server& server_;
    Crobot* robot_;
    bool lockstep_;
    int answer_wait_ms_;
    irr::f32 held_[2] = {0, 0};
    bool told_limited_ = false;
};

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
