// The link's sockets: a listening socket and one connected autopilot, every read bounded in
// size and time, and the line splitter that bounds them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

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
    /// longer than the limit is skipped up to its newline and reported as TOO_LONG. Before it
    /// waits, `meanwhile` (if given) is called for one piece of other work at a time, looking
    /// for the line after each, until it returns false (nothing left) or the line is there.
    Eread read_line(std::string& line, int timeout_ms, const std::function<bool()>& meanwhile = nullptr);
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
