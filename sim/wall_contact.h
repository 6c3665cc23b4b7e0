// Whether the robot touches the border, and how far it is from it.
//
// The robot is driven on the ground plane, so distances are measured there: each part of the
// robot (chassis, wheels, lidar housings) counts as the outline of its box seen from above,
// standing over the box's height range, and each wall triangle as the part of it inside that
// range, seen from above. The clearance is the smallest gap between the two on the ground
// plane; the robot is in contact when a part overlaps or touches a wall. The clearance is
// measured up to a range (300 mm by default) and reads as infinite beyond it; it may read up
// to `tolerance` high, while contact is decided exactly.
#pragma once

#include <irrlicht.h>
#include <limits>
#include <memory>
#include <vector>

class CBVHTriangleSelector;

struct Swall_reading {
    bool contact;        ///< a part overlaps or touches the border
    irr::f32 clearance;  ///< mm on the ground plane; 0 in contact; infinite beyond the range
};

class Cwall_contact {
public:
    static constexpr int max_parts = 72;

    static constexpr irr::f32 default_range = 300;
    static constexpr irr::f32 tolerance = 1; ///< mm
    static constexpr irr::f32 beyond_range = std::numeric_limits<irr::f32>::infinity();

    /// `border` is the border node's selector; it is searched, never changed. Null: no walls.
    explicit Cwall_contact(const CBVHTriangleSelector* border, irr::f32 range = default_range);
    /// The selectors of every element robots touch (walls, obstacles), searched as one; nulls
    /// are passed over.
    explicit Cwall_contact(const std::vector<const CBVHTriangleSelector*>& walls, irr::f32 range = default_range);
    /// A part of the robot: its node's bounding box placed by its absolute transformation.
    bool add_part(const irr::scene::ISceneNode* node);

    /// Far from the walls, the distance field answers without a search (the same answer).
    bool use_field = true;
    /// Takes `other`'s distance field (building it there first), for a robot of the same shape
    /// on the same border: robots of a race lay it once. A field that does not cover this
    /// robot's heights is never used, so taking one is always safe.
    void share_field(Cwall_contact& other);

    /// From the parts' absolute transformations as the last animation pass left them.
    /// No allocation; the cost follows the triangles near the robot, not the mesh size.
    Swall_reading measure();
    /// The robot was put somewhere else (back at its start): what it was near says nothing
    /// of where it is now, so that the next measurement asks the field first.
    void forget() { last_best_ = beyond_range; }


    struct Outline {
        irr::core::vector2df points[8]; ///< convex, counter-clockwise in (x, z)
        int count;
        irr::f32 y_low, y_high;
        irr::core::vector2df low, high; ///< bounds in the chassis' ground frame
    };

private:
    /// Lays the distance field over the border (once, at the first measurement).
    void build_field(irr::f32 y_low, irr::f32 y_high);
    /// Bounds that hold the whole robot: in the chassis' ground frame (`lo`, `hi`), on the
    /// world's ground (`wlo`, `whi`) and in height.
    struct Extent {
        irr::core::vector2df lo, hi, wlo, whi;
        irr::f32 y_low, y_high;
    };
    Extent rough_extent(const irr::core::vector2df& forward, const irr::core::vector2df& side,
                        const irr::core::vector2df& origin) const;
    /// True when the field proves every wall farther than the range from the robot: the search
    /// would find nothing, so it need not run.
    bool field_says_far(const Extent& robot, const irr::core::vector2df& forward, const irr::core::vector2df& side,
                        const irr::core::vector2df& origin) const;

    std::vector<const CBVHTriangleSelector*> walls_;
    irr::f32 range_;
    const irr::scene::ISceneNode* parts_[max_parts];
    Outline outlines_[max_parts];
    int part_count_;
    // The nearest wall triangle and part of the last measurement: the robot moves little
    // between steps, so starting from it leaves little of the border to look at.
    irr::core::triangle3df last_triangle_;
    int last_part_;
    // The nearest wall found by the last measurement. Once one was within the range the field
    // would most likely send the next measurement on to the search, so it is not asked: the
    // answer is the search's either way.
    irr::f32 last_best_ = beyond_range;
    // Far from the walls the search finds nothing, and most steps of a run are far: a grid
    // over the ground holds, per cell, the distance from its centre to the nearest cell that
    // any wall (at the robot's heights) touches. A robot whose cells are all far enough is
    // beyond the range without a search. Empty when not built or not worth it.
    // Shared by robots of the same shape (share_field): laid once, held once.
    std::shared_ptr<const std::vector<irr::f32>> field_;
    const irr::f32* cells_ = nullptr; ///< field_'s cells; null when there is no field
    const irr::f32* blocks_ = nullptr; ///< field_'s least of each block of cells, after the cells
    static constexpr int block = 4;
    int field_w_ = 0, field_h_ = 0;
    irr::f32 field_x0_ = 0, field_z0_ = 0, cell_ = 0;
    irr::f32 field_y_low_ = 0, field_y_high_ = 0; ///< the heights whose walls it holds
    bool field_tried_ = false;
};

/// The outline seen from above, counter-clockwise, of a box given by its eight corners in
/// the order of aabbox3d::getEdges after a transformation. Returns the point count (at most 8).
int box_outline(const irr::core::vector3df* corners, irr::core::vector2df* out);

/// Smallest distance between two convex polygons in the plane, 0 when they overlap or touch.
/// Either may be degenerate (a segment or a point); vertices in any consistent order.
irr::f32 convex_distance(const irr::core::vector2df* a, int na, const irr::core::vector2df* b, int nb);
