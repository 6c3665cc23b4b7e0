// The world a run's robots share: what is given before the first step and never changes
// while they run. Everything that changes is in each robot's `Srobot_state` and the race's
// entries; a step reads the world and writes the state.
#pragma once

#include "sim/obstacle_shapes.h"
#include "sim/robot.h"
#include "sim/robot_description.h"
#include "world/centre_line.h"

#include <irrlicht.h>
#include <memory>
#include <vector>

/// Built once when a run's robots are made (`Crace::build`), then read by every robot and
/// every thread of a batch and written by none. The walls' query structures are the engine's
/// triangle selectors on the track's nodes (a bounding-volume hierarchy for large meshes),
/// which the engine's ray queries read without changing.
struct Sworld {
    /// The engine's ray queries, which the lidars and scanners measure with.
    irr::scene::ISceneCollisionManager* collision = nullptr;
    /// The track's nodes a beam can hit gathered under one node (a beam's query looks there).
    irr::scene::ISceneNode* hittable = nullptr;
    /// The track's elements robots touch (walls, obstacles: their meshes and triangle
    /// selectors), searched as one by the wall contact; none: nothing to touch.
    std::vector<const irr::scene::IMeshSceneNode*> walls;
    /// The track's obstacles (walls to the beams and the wall contact), for which one a robot
    /// is near; null: none.
    std::shared_ptr<const Cobstacle_shapes> obstacles;
    /// The lap gate's arch; null: no gate, no lap is counted.
    const irr::scene::ISceneNode* arch = nullptr;
    /// Where robot 0 starts (the placement); the grid stands behind it.
    Srobot_start start;
    /// Every robot's description: the robots of a run are alike.
    std::shared_ptr<const Srobot_description> robot;
    /// The track's centre line, along which progress is measured; null: none is measured.
    std::shared_ptr<const Ccentre_line> centre_line;
    /// The track's race line, along which each robot's distance and offset are measured;
    /// null: none.
    std::shared_ptr<const Ccentre_line> race_line;
};
