/*
 * Turns a wheel node on each animation pass, by the motion model's callback when one is set,
 * otherwise by the shared steering value.
 */
#include "sim/front_wheel_animator.h"

using namespace irr;

Cfront_wheel_animator::Cfront_wheel_animator(f32* state) : steering(state ? *state : own_) {}

void Cfront_wheel_animator::animateNode(scene::ISceneNode* node, u32)
{
    if (!node)
        return;
    if (angle_)
        node->setRotation(core::vector3df(90, static_cast<f32>(-angle_(*motion_) * (180 / core::PI64)), 0));
    else
        node->setRotation(core::vector3df(90, -45 * steering, 0));
}

scene::ISceneNodeAnimator* Cfront_wheel_animator::createClone(scene::ISceneNode*, scene::ISceneManager*)
{
    Cfront_wheel_animator* clone = new Cfront_wheel_animator();
    // The clone is bound to its own storage, so later changes to the original's steering do not
    // reach it.
    clone->steering = steering;
    clone->motion_ = motion_;
    clone->angle_ = angle_;
    return clone;
}
