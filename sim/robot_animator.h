// Kinematic single-track motion model of the robot, run as an animator on its chassis node.
#pragma once

#include "sim/robot_description.h"
#include "sim/single_track.h"

#include <irrlicht.h>

/// What the motion model changes from step to step.
struct Smotion_state {
    irr::f32 throttle = 0;     ///< -1..1, positive drives, negative brakes
    irr::f32 steering = 0;     ///< -1..1, positive turns right
    irr::u32 last_time = 0;    ///< ms of the previous step
    irr::f32 speed = 0;        ///< mm/s, never negative
    irr::f32 acceleration = 0; ///< mm/s^2 of the last step, before the speed is limited at zero
    irr::f32 yaw_rate = 0;     ///< rad/s of the last step
    irr::f32 slip = 0;         ///< rad: the side-slip the last step moved by (a sliding model's; else 0)
    Ssingle_track_state sliding; ///< the dynamic single-track model's own values
    /// The sliding model computes in double precision: its pose (and `sliding.speed`) stay here
    /// between steps, and the floats (`speed`, the robot's pose, the node) show them. What it
    /// last showed tells whether something else has set them since (a reset, a key): then the
    /// floats are taken again.
    Sground_pose exact_pose;
    irr::f32 shown[4] = {0, 0, 0, 0}; ///< x, z, heading and speed as last written
    bool exact = false;
};

struct Smotion_kind;

class Crobot_animator : public irr::scene::ISceneNodeAnimator {
    Smotion_state own_; ///< where the state lives when no robot holds it
    Smotion_state& state_;

public:
    /// Steps `state` (a robot's; null: one of its own).
    explicit Crobot_animator(Smotion_state* state = nullptr);
    Crobot_animator(const Crobot_animator&) = delete;
    Crobot_animator& operator=(const Crobot_animator&) = delete;

    /// The pose it moves from and to (a robot's state), the node following; without one it
    /// moves the node's own.
    void hold_pose(irr::core::vector3df* position, irr::core::vector3df* rotation)
    {
        position_ = position, rotation_ = rotation;
    }
    /// One integration step from `last_time` to `timeMs` (ms); moves and turns `node` (null:
    /// only the pose it holds).
    void animateNode(irr::scene::ISceneNode* node, irr::u32 timeMs) override;
    /// Same commands, all motion state zero.
    irr::scene::ISceneNodeAnimator* createClone(irr::scene::ISceneNode* node,
                                                irr::scene::ISceneManager* newManager = 0) override;

    /// The state it steps, by name (see `Smotion_state`).
    irr::f32& throttle;
    irr::f32& steering;
    irr::u32& last_time;
    irr::f32& speed;
    irr::f32& acceleration;
    irr::f32& yaw_rate;
    Smotion_constants motion; ///< the design's unless a robot description says otherwise
    /// Another motion model than the design's, and the robot whose constants it takes.
    const Smotion_kind* kind = nullptr;
    const Srobot_description* robot = nullptr;

private:
    /// The pose it moves from (the one it holds, else the node's), and where it puts the new one.
    void pose(const irr::scene::ISceneNode* node, irr::core::vector3df& p, irr::core::vector3df& r) const;
    void place(irr::scene::ISceneNode* node, const irr::core::vector3df& p, const irr::core::vector3df& r);

    irr::core::vector3df* position_ = nullptr;
    irr::core::vector3df* rotation_ = nullptr;
};
