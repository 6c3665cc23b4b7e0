// Obstacles as prisms over their footprints (a box's four corners, a cylinder's 32-gon, as the
// scene's mesh has them), standing on the floor. The track's own obstacles are walls to the
// wall contact and the beams; these tell which one a robot is near. The obstacles drawn for one
// robot's episode live only here: its beams see them and its contact counts them as walls.
#pragma once

#include "sim/robot_shapes.h"
#include "world/obstacles.h"

#include <irrlicht.h>
#include <vector>

class Cobstacle_shapes {
public:
    static constexpr int max_points = 32;

    /// These obstacles from now on, in their order (an obstacle's index is its place here).
    void assign(const std::vector<Sobstacle>& obstacles);
    int size() const { return static_cast<int>(prisms_.size()); }
    bool empty() const { return prisms_.empty(); }

    /// Distance from the beam's start to the nearest obstacle it meets; infinite when none. A
    /// beam that starts in an obstacle meets its far side, as it meets the mesh's.
    irr::f32 nearest_hit(const irr::core::line3df& beam) const;
    /// Contact with, and clearance to, the nearest obstacle (its index in `nearest`) of a robot
    /// whose parts are `parts` (their bounding boxes placed by their absolute transformations).
    Srobot_reading measure(const irr::scene::ISceneNode* const* parts, int count,
                           irr::f32 range = Crobot_shapes::default_range) const;

private:
    struct Prism {
        irr::core::vector2df points[max_points]; ///< counter-clockwise in (x, z)
        int count = 0;
        irr::f32 height = 0;
        irr::core::vector2df low, high;
    };
    std::vector<Prism> prisms_;
};
