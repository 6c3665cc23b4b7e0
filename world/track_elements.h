// A track is a list of elements: each a mesh with its look and its category (wall, gate,
// line, floor, obstacle, lap line). One table says what sees and touches each category, one the
// archive's entries that hold them; the scene, the rays, the wall contact and make_archive
// read both, so that a new kind of element is a row in each.
#pragma once

#include "base/archive_entries.h"

#include <irrlicht.h>

#include <vector>

enum class Ecategory { wall, gate, line, floor, obstacle, lap_line };

/// What sees and touches the elements of a category.
struct Scategory_rule {
    Ecategory category;
    const char* word;       ///< in documents, messages and the robot file's `sees` (null: no sensor's word)
    irr::s32 node_id;       ///< its nodes' scene ID: a ray query whose mask shares a bit with it finds them
    bool answers_rays;      ///< its nodes carry a triangle selector: lidars, scanners and the lap gate query them
    bool touched;           ///< robots touch it: the wall contact measures against it
    bool drawn = true;      ///< the window and the pictures show it
};

/// Every category's rule, in `Ecategory`'s order.
const std::vector<Scategory_rule>& category_rules();
const Scategory_rule& category_rule(Ecategory category);

/// An archive's entry that makes an element of the track, in the order the scene is built
/// (the order the engine's queries and drawing meet them).
struct Strack_entry {
    const char* name;                  ///< the archive's entry
    Ecategory category;
    const char* texture;               ///< its look, a texture in the archive (null: as the mesh is)
    irr::core::vector3df place;        ///< where it stands unless the placement places it
    enum Eplaced { FIXED, ARCH, START_LINE, FINISH_LINE } placed = FIXED;
    bool optional = false;             ///< an archive may leave it out, and the engine is not asked for it
};

/// The track's entries: walls, painted lines, the lap gate's arch, the start and finish lines.
const std::vector<Strack_entry>& track_entries();


/// The floor's half width (mm, a whole number of its 5 m tiles), centred on the origin: the
/// design's 30 m for a circuit within it, else as far as the circuit reaches from the origin
/// and a tile more, so that a circuit of any size stands on it.
irr::f32 floor_half_width(const irr::core::aabbox3df& circuit);
constexpr irr::f32 floor_tile = 5000;
