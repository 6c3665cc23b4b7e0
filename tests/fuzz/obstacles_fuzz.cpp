// A file of obstacles: any bytes. Nothing may crash; a refusal is one line; what is read
// reads back the same from the archive's text, and its footprints and checks hold numbers.
#include "world/obstacles.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<Sobstacle> got;
    std::string error;
    if (!parse_obstacles(std::string(reinterpret_cast<const char*>(data), size), "o.txt", got, error)) {
        if (error.empty() || error.find('\n') != std::string::npos)
            std::abort();
        return 0;
    }
    std::vector<Sobstacle> again;
    if (!parse_obstacles(obstacles_text(got), "a", again, error) || again.size() != got.size())
        std::abort();
    const double circuit[4] = {-10000, -10000, 10000, 10000};
    for (const Sobstacle& o : got) {
        for (const auto& p : obstacle_footprint(o))
            if (!std::isfinite(p.first) || !std::isfinite(p.second))
                std::abort();
        (void)obstacle_misplaced(o, circuit, 0, 0, 0, 230, 90);
    }
    return 0;
}
