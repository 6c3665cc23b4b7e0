// What robots see and touch of each other: each robot's parts (chassis, wheels, lidar
// housings as assembled) as boxes, captured once a step. A lidar beam is tested against a few
// boxes, not a triangle mesh; contact between robots is measured on the ground plane as it is
// against the walls.
#pragma once

#include <irrlicht.h>
#include <limits>
#include <vector>

/// One robot's nearest neighbour after a step.
struct Srobot_reading {
    bool contact = false;  ///< a part overlaps or touches another robot's
    irr::f32 clearance = std::numeric_limits<irr::f32>::infinity(); ///< mm; infinite beyond the range
    int nearest = -1;      ///< the robot touched or nearest within the range; -1 none
};

class Crobot_shapes {
public:
    static constexpr int max_parts = 72;
    static constexpr irr::f32 default_range = 300; ///< mm, as for the walls

    /// Room for `robots` robots, none captured yet (they are neither seen nor touched).
    void resize(int robots);
    int size() const { return static_cast<int>(robots_.size()); }
    /// Takes robot `robot`'s parts from their absolute transformations as they stand now.
    void capture(int robot, const irr::scene::ISceneNode* const* parts, int count);
    /// Leaves robot `robot` out (seen and touched by none).
    void clear(int robot);

    /// Distance from the beam's start to the nearest part of a robot other than `self` that
    /// the beam meets, infinite when none. A box the beam starts in is not seen.
    irr::f32 nearest_hit(const irr::core::line3df& beam, int self) const;

    /// For every robot: contact with, and clearance to, the nearest other robot.
    void measure(std::vector<Srobot_reading>& out, irr::f32 range = default_range) const;

private:
    struct Part {
        irr::core::vector3df centre, axis[3];
        irr::f32 half[3];
        irr::core::vector2df outline[8];
        int count;
        irr::f32 y_low, y_high;
        irr::core::vector2df low, high; ///< ground bounds
    };
    struct Shape {
        Part parts[max_parts];
        int count = 0;
        irr::core::aabbox3df bounds; ///< of every part, in the world
    };
    std::vector<Shape> robots_;
};
