#include "world/track_elements.h"

#include <algorithm>
#include <cmath>

const std::vector<Scategory_rule>& category_rules()
{
    // The scene IDs are the design's: the border 1 and the arch 2, the only nodes rays find;
    // lines 0, the floor -1.
    static const std::vector<Scategory_rule> rules = {
        {Ecategory::wall, "walls", 1, true, true},
        {Ecategory::gate, "arch", 2, true, false},
        {Ecategory::line, nullptr, 0, false, false},
        {Ecategory::floor, nullptr, -1, false, false},
        {Ecategory::obstacle, "walls", 1, true, true},
        // A lap gate without an arch: a box across the track that nothing sees, touches or
        // draws; the lap timer alone asks whether a robot stands in it.
        {Ecategory::lap_line, nullptr, 4, false, false, false},
    };
    return rules;
}

const Scategory_rule& category_rule(Ecategory category)
{
    return category_rules()[static_cast<size_t>(category)];
}

const std::vector<Strack_entry>& track_entries()
{
    using irr::core::vector3df;
    static const std::vector<Strack_entry> entries = {
        {archive_entry::walls, Ecategory::wall, nullptr, vector3df(0, 10, 0), Strack_entry::FIXED, false},
        {archive_entry::black_line, Ecategory::line, "black.bmp", vector3df(425, 2.5f, -425), Strack_entry::FIXED, true},
        {archive_entry::white_lines, Ecategory::line, "white.bmp", vector3df(475, 2.5f, -475), Strack_entry::FIXED, true},
        {archive_entry::arch, Ecategory::gate, nullptr, vector3df(), Strack_entry::ARCH, true},
        {archive_entry::lap_gate, Ecategory::lap_line, nullptr, vector3df(), Strack_entry::ARCH, true},
        {archive_entry::start_finish_line, Ecategory::line, "green.bmp", vector3df(), Strack_entry::START_LINE, true},
        {archive_entry::start_finish_line, Ecategory::line, "red.bmp", vector3df(), Strack_entry::FINISH_LINE, true},
    };
    return entries;
}

irr::f32 floor_half_width(const irr::core::aabbox3df& circuit)
{
    constexpr irr::f32 design = 30000;
    const irr::f32 reach = std::max({std::fabs(circuit.MinEdge.X), std::fabs(circuit.MaxEdge.X),
                                     std::fabs(circuit.MinEdge.Z), std::fabs(circuit.MaxEdge.Z)});
    if (!std::isfinite(reach) || reach <= design)
        return design;
    return std::ceil((reach + floor_tile) / floor_tile) * floor_tile;
}
