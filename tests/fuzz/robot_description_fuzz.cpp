// A robot description on any text: read or refused with its line, never a crash or a hang.
#include "sim/robot_description.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    Srobot_description d;
    std::string error;
    if (!parse_robot_description(text, "fuzz.robot", d, error)) {
        if (error.rfind("fuzz.robot", 0) != 0)
            std::abort(); // every refusal names the file
        return 0;
    }
    // What it accepted stays within the limits the simulator relies on.
    if (d.beam_count() > robot_limits::max_beams ||
        static_cast<int>(d.beams.size() + d.scanners.size()) > robot_limits::max_sensors)
        std::abort();
    for (const Sscanner_description& s : d.scanners)
        if (s.beams < 1 || !(s.fov > 0 && s.fov <= 360))
            std::abort();
    return 0;
}
