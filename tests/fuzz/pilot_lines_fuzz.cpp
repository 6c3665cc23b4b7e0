// The autopilot link's input: a byte stream cut into lines in pieces of any size, each line
// parsed as a message. Nothing may crash, and nothing beyond the limit may be held.
#include "base/console_text.h"
#include "link/protocol.h"
#include "link/server.h"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses the piece size, as reads from a socket come in any size.
    const std::size_t piece = 1 + data[0] % 64;
    Cline_splitter lines(256);
    std::string line, error;
    for (std::size_t at = 1; at < size;) {
        const std::size_t n = std::min({piece, lines.room(), size - at});
        lines.feed(reinterpret_cast<const char*>(data + at), n);
        at += n;
        if (lines.held() > 257)
            std::abort();
        for (Cline_splitter::Eresult r; (r = lines.next(line)) != Cline_splitter::NONE;) {
            if (r != Cline_splitter::LINE)
                continue;
            if (line.size() >= 256 || line.find('\n') != std::string::npos)
                std::abort();
            Spilot_message m;
            const bool ok = parse_pilot_message(line, m, error);
            if (ok && (m.robot < -1000000 || m.robot > 1000000))
                std::abort();
            if (ok && m.kind == Epilot_message::COMMAND &&
                !(m.steering >= -1 && m.steering <= 1 && m.throttle >= -1 && m.throttle <= 1))
                std::abort();
            // A name is whole UTF-8 characters, at most 200 of them: it reaches JSON and the console.
            std::size_t chars = 0;
            for (std::size_t i = 0; ok && m.kind == Epilot_message::HELLO && i < m.name.size(); ++chars) {
                const std::size_t n = utf8_char_length(m.name, i);
                if (!n)
                    std::abort();
                i += n;
            }
            if (chars > 200)
                std::abort();
            // The same line as a batch client's answer for a batch of the piece size.
            Sbatch_commands b;
            std::vector<std::string> notices;
            if (parse_batch_commands(line, piece, b, error, notices) && !b.close && !b.save && !b.restore) {
                if (b.steering.size() != piece || b.throttle.size() != piece || b.usable.size() != piece ||
                    b.resets.size() > piece || b.seeded.size() != b.resets.size() || b.seeds.size() != b.resets.size())
                    std::abort();
                for (std::size_t r = 0; r < piece; ++r)
                    if (!(b.steering[r] >= -1 && b.steering[r] <= 1 && b.throttle[r] >= -1 && b.throttle[r] <= 1))
                        std::abort();
                for (int r : b.resets)
                    if (r < 0 || static_cast<std::size_t>(r) >= piece)
                        std::abort();
            }
            // And as a client's that commands in physical units: finite numbers, rates not below 0.
            Sbatch_commands p;
            if (parse_batch_commands(line, piece, p, error, notices, true) && !p.close && !p.save && !p.restore) {
                if (p.ackermann.size() != piece)
                    std::abort();
                for (const Sackermann_command& c : p.ackermann)
                    if (!std::isfinite(c.steering_angle) || !std::isfinite(c.speed) || !(c.acceleration >= 0) ||
                        !(c.steering_angle_velocity >= 0))
                        std::abort();
            }
            if (ok && m.physical && (!std::isfinite(m.drive.steering_angle) || !std::isfinite(m.drive.speed)))
                std::abort();
        }
    }
    return 0;
}
