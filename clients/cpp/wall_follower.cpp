// An example autopilot in C++ for ZURido's autopilot link: plain POSIX sockets and
// nlohmann-json. It keeps to the middle between what the left and right lidars see and slows
// down in bends, with the very arithmetic of the simulator's built-in autopilot, so a run
// driven by it gives the built-in autopilot's telemetry to the last digit.
//
//   cd build && ./zurido-run --pilot listen &
//   ./clients/cpp/wall_follower [--host 127.0.0.1] [--port 5555]

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const std::size_t max_line = 65536;

// One connection; lines in, lines out.
class Link {
public:
    bool open(const char* host, int port)
    {
        sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, host, &at.sin_addr) != 1)
            return false;
        // The simulator may still be starting: try for a while.
        for (int attempt = 0; attempt < 300; ++attempt) {
            fd_ = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
                const int yes = 1;
                setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
                return true;
            }
            close(fd_);
            fd_ = -1;
            usleep(100000);
        }
        return false;
    }
    bool send(const std::string& line)
    {
        for (std::size_t done = 0; done < line.size();) {
            const ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // The next line; false when the simulator closed the link or sent an overlong line.
    bool read(std::string& line)
    {
        for (;;) {
            const std::size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                line.assign(buffer_, 0, nl);
                buffer_.erase(0, nl + 1);
                return true;
            }
            if (buffer_.size() > max_line)
                return false;
            char chunk[16384];
            // The next observation follows within microseconds in lockstep: look for it a
            // little before sleeping, which saves a wake-up each step.
            ssize_t n = -1;
            for (int spin = 0; spin < 2000 && n < 0; ++spin)
                n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n < 0)
                n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ~Link()
    {
        if (fd_ >= 0)
            close(fd_);
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

// Steering and throttle from the side distances (mm, 0 = nothing seen) and the speed (mm/s).
void control(float l, float r, float v, float command[2])
{
    float steering, target;
    bool centring = true;
    float e = 0;
    if (l == 0)
        e = r - 6000.0f;
    else if (r == 0)
        e = 6000.0f - l;
    else if (l > 0 && r > 0)
        e = r - l;
    else
        centring = false;
    if (!centring) {
        steering = -0.0f;
        target = 6500.0f;
    } else {
        const float s = (0.0f - e) * -0.002f;
        if (s > 1 || s < -1) {
            steering = s > 1 ? 1.0f : -1.0f;
            target = static_cast<float>(6500.0 - 0.95 * 3000.0);
        } else {
            steering = s;
            const double x = static_cast<double>(s < 0 ? -s : s) - 0.05;
            target = x > 0 ? static_cast<float>(6500.0 - x * 3000.0) : 6500.0f;
        }
    }
    const float t = (target - v) * 0.005f;
    command[0] = steering;
    command[1] = t > 1 ? 1.0f : (t > -1.0f ? t : -1.0f);
}

} // namespace

int main(int argc, char** argv)
{
    const char* host = "127.0.0.1";
    int port = 5555;
    int robot = -1; // in a race: the robot to ask for
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--host") == 0)
            host = argv[i + 1];
        else if (std::strcmp(argv[i], "--port") == 0)
            port = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--robot") == 0)
            robot = std::atoi(argv[i + 1]);
    }
    Link link;
    if (!link.open(host, port)) {
        std::fprintf(stderr, "wall_follower: no simulator on %s:%d\n", host, port);
        return 1;
    }
    std::string line;
    std::string hello = "{\"type\":\"hello\",\"name\":\"wall follower (C++)\"";
    if (robot >= 0)
        hello += ",\"robot\":" + std::to_string(robot);
    if (!link.read(line) || !link.send(hello + "}\n"))
        return 1;
    long long laps = 0;
    while (link.read(line)) {
        const nlohmann::json m = nlohmann::json::parse(line, nullptr, false);
        if (m.is_discarded() || !m.is_object())
            continue;
        const std::string type = m.value("type", "");
        if (type == "end") {
            std::printf("wall follower (C++): %lld laps, the run ended (%s)\n", laps,
                        m.value("reason", "").c_str());
            return 0;
        }
        if (type == "error") {
            std::fprintf(stderr, "wall_follower: the simulator says: %s\n", m.value("message", "").c_str());
            continue;
        }
        if (type == "race") {
            std::printf("wall follower (C++): drives robot %d\n", m.value("robot", -1));
            std::fflush(stdout);
            continue;
        }
        if (type != "observation")
            continue;
        laps = m.value("laps", 0LL);
        float command[2];
        control(m.value("left", 0.0f), m.value("right", 0.0f), m.value("speed", 0.0f), command);
        // Nine significant digits carry a float exactly; the point keeps the sign of a zero.
        char reply[160];
        std::snprintf(reply, sizeof reply, "{\"type\":\"command\",\"step\":%lld,\"steering\":%#.9g,\"throttle\":%#.9g}\n",
                      m.value("step", 0LL), static_cast<double>(command[0]), static_cast<double>(command[1]));
        if (!link.send(reply))
            break;
    }
    std::printf("wall follower (C++): %lld laps, the simulator closed the link\n", laps);
    return 0;
}
