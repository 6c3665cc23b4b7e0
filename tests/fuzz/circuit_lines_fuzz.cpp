// Centre lines and race lines: any bytes, read as both. Nothing may crash; a refusal is one
// line; a centre line read builds walls, a lap line and a start, or says why not.
#include "line_circuit.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto refused_well = [&] {
        if (error.empty() || error.find('\n') != std::string::npos)
            std::abort();
    };
    std::vector<zurido_assets::Race_point> race;
    if (!zurido_assets::parse_race_line_csv(text, "r.csv", race, error))
        refused_well();
    std::vector<zurido_assets::Centre_point> points;
    if (!zurido_assets::parse_centre_line_csv(text, "c.csv", points, error)) {
        refused_well();
        return 0;
    }
    if (points.size() > 2000)
        return 0;
    zurido_assets::Line_circuit circuit;
    error.clear();
    if (!zurido_assets::build_line_circuit(points, {}, "c.csv", circuit, error)) {
        refused_well();
        return 0;
    }
    if (circuit.walls.empty() || circuit.gate.empty() || circuit.centre.size() < 3 || !(circuit.length > 0) ||
        !std::isfinite(circuit.start.x) || !std::isfinite(circuit.start_heading))
        std::abort();
    return 0;
}
