// Kinematic single-track motion model of the robot, run as an animator on its chassis node.
#pragma once

#include "sim/robot_description.h"

#include <irrlicht.h>

class Crobot_animator : public irr::scene::ISceneNodeAnimator {
public:
    Crobot_animator();

    /// One integration step from `last_time` to `timeMs` (ms); moves and turns `node`.
    void animateNode(irr::scene::ISceneNode* node, irr::u32 timeMs) override;
    /// Same commands, all motion state zero.
    irr::scene::ISceneNodeAnimator* createClone(irr::scene::ISceneNode* node,
                                                irr::scene::ISceneManager* newManager = 0) override;

    irr::f32 throttle;     ///< -1..1, positive drives, negative brakes
    irr::f32 steering;     ///< -1..1, positive turns right
    irr::u32 last_time;    ///< ms of the previous step
    irr::f32 speed;        ///< mm/s, never negative
    irr::f32 acceleration; ///< mm/s^2 of the last step, before the speed is limited at zero
    irr::f32 yaw_rate;     ///< rad/s of the last step
    Smotion_constants motion; ///< the design's unless a robot description says otherwise
};
