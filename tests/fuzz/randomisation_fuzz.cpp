// A file of what varies from episode to episode: any bytes. Nothing may crash; a refusal is
// one line; what is read draws episodes whose numbers are all numbers, the same twice.
#include "sim/episodes.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Srandomisation r;
    std::string error;
    if (!parse_randomisation(std::string(reinterpret_cast<const char*>(data), size), "r.txt", r, error)) {
        if (error.empty() || error.find('\n') != std::string::npos)
            std::abort();
        return 0;
    }
    (void)randomisation_fits(r, design_robot(), "r.txt", error);
    // A square lap of 40 m, its corridor a metre each side.
    static const std::shared_ptr<const Ccentre_line> line = [] {
        auto l = std::make_shared<Ccentre_line>();
        std::string e;
        l->parse("0 0\n10000 0\n10000 10000\n0 10000\n", e);
        return l;
    }();
    Scorridor corridor;
    corridor.left.assign(160, 1000);
    corridor.right.assign(160, 1000);
    const Cepisode_drawer drawer(r, line, corridor, 0);
    const Sepisode e = drawer.draw(size);
    if (episode_json(r, e) != episode_json(r, drawer.draw(size)))
        std::abort();
    for (const Sobstacle& o : e.obstacles)
        if (!std::isfinite(o.x) || !std::isfinite(o.z) || !std::isfinite(o.heading))
            std::abort();
    const Srobot_description d = drawer.robot(design_robot(), e);
    if (!std::isfinite(d.motion.drive))
        std::abort();
    return 0;
}
