// Plane geometry for the planar scanners: the walls cut by a scanner's level plane, laid once
// per height, and the search that gives each beam its nearest cut. Plain geometry on the
// walls' triangles: no engine query, no state shared between scanners.
#pragma once

#include <irrlicht.h>

#include <memory>
#include <vector>

class CBVHTriangleSelector;

/// The walls of one selector cut by the level plane at height `y`: every cut, and where
/// blocks of wall touch, the cuts without the faces between them (for a scanner outside every
/// block that hides one). Read-only once laid: shared by every scanner at that height.
class Clevel_walls {
public:
    Clevel_walls(const CBVHTriangleSelector& selector, irr::f32 y);
    ~Clevel_walls();
    Clevel_walls(const Clevel_walls&) = delete;
    Clevel_walls& operator=(const Clevel_walls&) = delete;

private:
    friend class Cplane_scanner;
    struct Simpl;
    std::unique_ptr<Simpl> impl_;
};

/// A scanner's beams in its level plane (unit directions, x and z, relative to its aim) and
/// what a search keeps between the walls' parts: one per scanner, used by one thread at a time.
class Cplane_scanner {
public:
    explicit Cplane_scanner(const std::vector<irr::core::vector2df>& directions);
    ~Cplane_scanner();
    Cplane_scanner(const Cplane_scanner&) = delete;
    Cplane_scanner& operator=(const Cplane_scanner&) = delete;

    /// A scan from `origin` (x, z on the ground) at height `y`, with the scanner's level axes
    /// `ax` and `az` in the world, up to `range` mm: each beam's reading in `nearest`, FLT_MAX
    /// (nothing) until a search finds a cut.
    void begin(std::vector<irr::f32>& nearest, irr::core::vector2df origin, irr::f32 y, irr::core::vector2df ax,
               irr::core::vector2df az, irr::f32 range);
    /// Lowers each beam's reading to the nearest cut of `walls` it meets.
    void search(const Clevel_walls& walls);

private:
    struct Simpl;
    std::unique_ptr<Simpl> impl_;
};
