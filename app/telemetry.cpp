// One CSV line per frame: laps, time, motion, commands and the four lidar distances.
#include "app/app.h"

#include "sim/lidar_animator.h"
#include "sim/robot_animator.h"

#include <cstdio>
#include <cstring>

using namespace irr;

int format_fixed6(char* out, f32 value)
{
    u32 bits;
    std::memcpy(&bits, &value, sizeof bits);
    const u32 exponent = (bits >> 23) & 0xFF;
    // Not a number, infinite, or 2^24 and above: printf's own way.
    if (exponent >= 127 + 24)
        return std::snprintf(out, 64, "%0.6f", static_cast<double>(value));
    // value = m * 2^-shift exactly, so value * 10^6 is an exact fraction: round it half to even
    // as printf does.
    const u64 m = exponent ? (bits & 0x7FFFFF) | 0x800000 : bits & 0x7FFFFF;
    const u32 shift = exponent ? 150 - exponent : 149;
    const u64 scaled = m * 1000000ull; // below 2^44
    u64 q = 0;
    if (shift == 0) {
        q = scaled;
    } else if (shift < 64) {
        q = scaled >> shift;
        const u64 rest = scaled & ((1ull << shift) - 1), half = 1ull << (shift - 1);
        if (rest > half || (rest == half && (q & 1)))
            ++q;
    }
    char* p = out;
    if (bits >> 31)
        *p++ = '-';
    u64 whole = q / 1000000, fraction = q % 1000000;
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + whole % 10);
        whole /= 10;
    } while (whole);
    while (n)
        *p++ = digits[--n];
    *p++ = '.';
    for (int i = 5; i >= 0; --i) {
        p[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    return static_cast<int>(p + 6 - out);
}

namespace {

// Appends "%0.6f;" of the value.
int append_fixed(char* at, f32 value)
{
    const int n = format_fixed6(at, value);
    at[n] = ';';
    return n + 1;
}

} // namespace

void Capp::write_telemetry(u32 now, f32 steering_command, f32 throttle_command)
{
    // A file that could not be created at start-up switched telemetry off.
    if (!telemetry_file)
        return;
    // Built on the stack: runs without a window write a line per step at thousands of steps a second.
    char line[32 + 9 * 64];
    int n = std::snprintf(line, 32, "%u;%u;", lap_times.size(), now);
    n += append_fixed(line + n, robot_animator->speed / 1000.0f);
    n += append_fixed(line + n, robot_animator->acceleration / 1000.0f);
    n += append_fixed(line + n, (robot_animator->yaw_rate * robot_animator->speed) / 1000.0f);
    n += append_fixed(line + n, throttle_command);
    n += append_fixed(line + n, steering_command);
    n += append_fixed(line + n, lidar_left->distance / 10.0f);
    n += append_fixed(line + n, lidar_right->distance / 10.0f);
    n += append_fixed(line + n, lidar_front->distance / 10.0f);
    n += append_fixed(line + n, lidar_top->distance / 10.0f);
    line[n++] = '\r';
    line[n++] = '\n';
    telemetry_file->write(line, static_cast<u32>(n));
}
