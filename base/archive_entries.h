// The resource archive's entries, named once for the programs that read it and the tool
// that writes it (the track's meshes are elements too: world/track_elements.h).
#pragma once

namespace archive_entry {
constexpr const char* walls = "bordure v2.STL";
constexpr const char* black_line = "ligne noire v2.STL";
constexpr const char* white_lines = "ligne blanche v2.STL";
constexpr const char* arch = "arche.STL";
constexpr const char* start_finish_line = "ligne.STL";
constexpr const char* lap_gate = "lap_gate.STL"; ///< a lap line without an arch: a box across the track, not drawn
constexpr const char* floor_texture = "beton cire 2.bmp";
constexpr const char* centre_line = "centre_line.txt";
constexpr const char* race_line = "race_line.txt";
constexpr const char* obstacles = "obstacles.txt";
constexpr const char* placement = "placement.xml";
constexpr const char* robot = "robot.robot";
constexpr const char* settings = "xqv.xml";
} // namespace archive_entry

/// How far from the origin anything an archive places may lie, mm: a kilometre, where the
/// engine's floats still hold a tenth of a millimetre. The floor follows the circuit within it.
constexpr double archive_reach_mm = 1000000;
