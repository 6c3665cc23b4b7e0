/*
 * Cuts a client's byte stream into lines of bounded length and runs the non-blocking TCP sockets
 * they travel on. Bytes from recv go into the splitter through feed, sized by room, and come out
 * as lines through next; read_line repeats that loop until it has a line, a closed connection, a
 * stop or a timeout. A connection starts in accept_client, or is passed between two servers by
 * release_client and adopt_client. The descriptor and the splitter's content belong together, so
 * each change of client also clears the splitter. Waits poll the stop descriptor beside the
 * socket, so a signal ends them.
 */
#include "link/server.h"

#include "base/console_text.h"
#include "base/process.h"
#include "link/protocol.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Stays at 1 or more, since a recv of zero bytes returns 0, which read_line takes for a closed
// connection. With a limit of 10 and 4 bytes held it gives 7: one past the limit, enough to see
// that a line is too long.
std::size_t Cline_splitter::room() const
{
    return skipping_ ? max_ : max_ + 1 - std::min(buffer_.size(), max_);
}

void Cline_splitter::feed(const char* data, std::size_t size)
{
    // The buffer is empty while skipping, because next() emptied it when it began the skip. Bytes
    // of the overlong line are dropped here without being stored, and what follows its newline is
    // kept as the start of the next line.
    if (skipping_) {
        const void* nl = std::memchr(data, '\n', size);
        if (!nl)
            return;
        const std::size_t after = static_cast<const char*>(nl) - data + 1;
        data += after;
        size -= after;
        skipping_ = false;
        too_long_ = true;
    }
    buffer_.append(data, size);
}

Cline_splitter::Eresult Cline_splitter::next(std::string& line)
{
    // Reported before the buffer is searched: the dropped line came ahead of whatever is held now,
    // so results keep the order of the stream.
    if (too_long_) {
        too_long_ = false;
        return TOO_LONG;
    }
    const std::size_t nl = buffer_.find('\n');
    // The newline counts towards the limit. With a limit of 10, a newline at index 9 ends an
    // accepted line of 9 characters; at index 10 the line is too long.
    if (nl != std::string::npos && nl < max_) {
        line.assign(buffer_, 0, nl);
        buffer_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return LINE;
    }
    if (buffer_.size() >= max_) {
        // No newline within the limit: drop what is held and the rest up to the newline.
        const bool ends_here = nl != std::string::npos;
        // When the newline is already held, only the overlong line goes and the bytes after it
        // stay for the next call.
        buffer_.erase(0, ends_here ? nl + 1 : buffer_.size());
        if (ends_here)
            return TOO_LONG;
        // The end of the line has not arrived yet, so the answer for now is NONE; feed() sets the
        // report once the newline comes.
        skipping_ = true;
    }
    return NONE;
}

// The two flags must go with the bytes: a leftover skip would swallow the start of the next
// client's first line.
void Cline_splitter::clear()
{
    buffer_.clear();
    skipping_ = too_long_ = false;
}

namespace {

// The address as the socket takes it; false when it is not one we listen on.
bool socket_address(const std::string& text, unsigned port, sockaddr_storage& at, socklen_t& size)
{
    // No name lookup takes place: this one name is mapped by hand to the IPv4 loopback, and other
    // names fail both parses below.
    std::string host = text == "localhost" ? "127.0.0.1" : text;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    at = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&at);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        size = sizeof *v4;
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&at);
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        size = sizeof *v6;
        return true;
    }
    return false;
}

// Milliseconds left until `deadline`, for poll: never negative.
int left_ms(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // A negative timeout would make poll wait forever, so a deadline already past becomes 0, which
    // looks once and returns.
    return static_cast<int>(std::max<long long>(0, std::min<long long>(left, INT_MAX)));
}

} // namespace

bool check_listen_address(const std::string& address, std::string& error)
{
    sockaddr_storage at;
    socklen_t size = 0;
    if (socket_address(address, 0, at, size))
        return true;
    error = "--pilot-address must be a numeric IPv4 or IPv6 address or localhost, not '" + console_text(address, 100) + "'";
    return false;
}

bool listen_address_is_open(const std::string& address)
{
    sockaddr_storage at;
    socklen_t size = 0;
    if (!socket_address(address, 0, at, size))
        return false;
    if (at.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(&at)->sin_addr.s_addr) >> 24) != 127;
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&at)->sin6_addr;
    return !IN6_IS_ADDR_LOOPBACK(&a);
}

std::string address_and_port(const std::string& address, unsigned port)
{
    // A colon marks an IPv6 address: "::1" with port 5000 becomes "[::1]:5000", while one already
    // in brackets is left as it is.
    const bool v6 = address.find(':') != std::string::npos && address.front() != '[';
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

std::string seconds_text(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

Cpilot_server::Cpilot_server() : listener_(-1), client_(-1), port_(0), lines_(pilot_max_line) {}

Cpilot_server::~Cpilot_server()
{
    disconnect();
    if (listener_ >= 0)
        close(listener_);
}

bool Cpilot_server::listen(const std::string& address, unsigned port, std::string& error)
{
    sockaddr_storage at;
    socklen_t size = 0;
    // The range is checked before socket_address narrows the port to 16 bits, where 65536 would
    // turn into 0, meaning any free port.
    if (port > 65535 || !socket_address(address, port, at, size)) {
        error = "not an address and port to listen on: " + console_text(address, 100) + ":" + std::to_string(port);
        return false;
    }
    // The listener must not block: turn_away_others accepts in a loop that ends when no connection
    // is waiting.
    listener_ = socket(at.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int yes = 1;
    if (listener_ >= 0 && at.ss_family == AF_INET6)
        setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    if (listener_ < 0 || setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        bind(listener_, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(listener_, 16) != 0) {
        error = "cannot listen on " + address_and_port(address, port) + " (" + std::strerror(errno) + ")";
        if (listener_ >= 0)
            close(listener_);
        listener_ = -1;
        return false;
    }
    // With port 0 the system picks the port, so the real number is read back from the socket.
    getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size);
    port_ = ntohs(at.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&at)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&at)->sin6_port);
    return true;
}

bool Cpilot_server::accept_client(int timeout_ms)
{
    if (client_ >= 0)
        return true;
    if (listener_ < 0)
        return false;
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(std::max(0, timeout_ms));
    for (;;) {
        if (stop_requested())
            return false;
        pollfd p[2] = {{listener_, POLLIN, 0}, {stop_wake_fd(), POLLIN, 0}};
        const int ready = poll(p, p[1].fd >= 0 ? 2 : 1, timeout_ms < 0 ? -1 : left_ms(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        if (!(p[0].revents & POLLIN))
            continue; // woken by a stop request: seen at the top
        client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client_ >= 0)
            break;
        // A client can vanish between poll and accept; these errors mean just that or an
        // interruption, so the wait goes on towards the same deadline.
        if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED)
            return false;
    }
    // Small lines each way in lockstep: send them at once.
    const int yes = 1;
    setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    lines_.clear();
    return true;
}

void Cpilot_server::turn_away_others()
{
    const int listener = listener_ >= 0 ? listener_ : watched_;
    if (listener < 0)
        return;
    for (;;) {
        // The accepted socket is a blocking one, hence MSG_DONTWAIT on the send below: a stranger
        // cannot hold up the simulation.
        const int other = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (other < 0)
            return;
        const std::string line = pilot_error_line("another autopilot is connected; one at a time");
        (void)!::send(other, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        close(other);
        console_printf("Autopilot link: a second autopilot was turned away.\n");
    }
}

bool Cpilot_server::send(const std::string& line)
{
    send_failure_.clear();
    if (client_ < 0) {
        send_failure_ = "the autopilot disconnected";
        return false;
    }
    // An autopilot that stops reading must not stop the simulator for good.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, send_timeout_ms));
    size_t done = 0;
    while (done < line.size()) {
        // The socket may take part of the line, so `done` marks where to go on. MSG_NOSIGNAL turns
        // a write to a closed connection into an error here instead of a SIGPIPE that would end
        // the process.
        const ssize_t n = ::send(client_, line.data() + done, line.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (stop_requested()) {
                send_failure_ = "interrupted";
                return false;
            }
            pollfd p[2] = {{client_, POLLOUT, 0}, {stop_wake_fd(), POLLIN, 0}};
            const int ready = poll(p, p[1].fd >= 0 ? 2 : 1, left_ms(deadline));
            if (ready == 0) {
                send_failure_ = "the autopilot stopped reading: nothing could be sent to it for " +
                                seconds_text(send_timeout_ms / 1000.0) + " s";
                disconnect();
                return false;
            }
            continue;
        }
        send_failure_ = "the autopilot disconnected";
        disconnect();
        return false;
    }
    return true;
}

Cpilot_server::Eread Cpilot_server::read_line(std::string& line, int timeout_ms, const std::function<bool()>& meanwhile)
{
    bool busy = static_cast<bool>(meanwhile);
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    char chunk[16384];
    for (;;) {
        if (client_ < 0)
            return CLOSED;
        // Lines already held come first, even after a stop request or with a timeout of 0; one
        // recv can bring several lines.
        const Cline_splitter::Eresult got = lines_.next(line);
        if (got == Cline_splitter::LINE)
            return LINE;
        if (got == Cline_splitter::TOO_LONG)
            return TOO_LONG;
        if (stop_requested())
            return INTERRUPTED;
        // Never more than the limit held: a client cannot make us buffer without bound.
        const size_t room = std::min(sizeof chunk, lines_.room());
        // An answer usually comes within microseconds: look for it briefly before sleeping,
        // which saves the wake-up on every step in lockstep.
        ssize_t n = -1;
        // Other work first, a piece at a time, looking for the line after each piece (none
        // when there was nothing to do).
        while (busy && (busy = meanwhile())) {
            n = recv(client_, chunk, room, MSG_DONTWAIT);
            if (n >= 0 || (errno != EAGAIN && errno != EINTR))
                break;
        }
        const auto spin_end = clock::now() + std::chrono::microseconds(spin_us);
        if (n < 0)
            do {
                // Runs at least once even when spin_us is 0, so a timeout of 0 still picks up data
                // that has already arrived.
                n = recv(client_, chunk, room, MSG_DONTWAIT);
            } while (n < 0 && (errno == EAGAIN || errno == EINTR) && spin_us > 0 && clock::now() < spin_end);
        if (n > 0) {
            lines_.feed(chunk, static_cast<size_t>(n));
            continue;
        }
        // A result of 0 means the client closed its side. An unfinished last line is discarded
        // with the connection.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            disconnect();
            return CLOSED;
        }
        int wait = -1;
        if (timeout_ms >= 0) {
            if (clock::now() >= deadline)
                return TIMEOUT;
            wait = left_ms(deadline);
        }
        // The stop pipe wakes the wait on a signal, even one that came just before it.
        const int listener = listener_ >= 0 ? listener_ : watched_;
        // poll ignores an entry with a negative descriptor, so the stop entry can stay in place
        // when there is no such descriptor.
        pollfd p[3] = {{client_, POLLIN, 0}, {stop_wake_fd(), POLLIN, 0}, {listener, POLLIN, 0}};
        const int ready = poll(p, listener >= 0 ? 3 : 2, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            disconnect();
            return CLOSED;
        }
        if (ready == 0)
            return TIMEOUT;
        // A waiting connection keeps the listener readable; left unaccepted, it would make each
        // poll return at once instead of sleeping.
        if (listener >= 0 && (p[2].revents & POLLIN))
            turn_away_others();
    }
}

// The caller now owns the descriptor and must close it or pass it to adopt_client. Bytes already
// read are dropped, not handed over, so release a client before reading from it, as the switching
// autopilot does right after accepting.
int Cpilot_server::release_client()
{
    const int fd = client_;
    client_ = -1;
    lines_.clear();
    return fd;
}

// Closes a client already held, then owns the new descriptor. Socket options set when it was
// accepted, such as TCP_NODELAY, travel with it.
void Cpilot_server::adopt_client(int descriptor)
{
    disconnect();
    client_ = descriptor;
    lines_.clear();
}

void Cpilot_server::disconnect()
{
    if (client_ >= 0)
        close(client_);
    // Resetting to -1 makes a second call harmless; the system may since have given the old number
    // to another file or socket.
    client_ = -1;
    lines_.clear();
}
