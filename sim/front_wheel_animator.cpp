#include "sim/front_wheel_animator.h"

using namespace irr;

Cfront_wheel_animator::Cfront_wheel_animator(f32* state) : steering(state ? *state : own_) {}

void Cfront_wheel_animator::animateNode(scene::ISceneNode* node, u32)
{
    if (node)
        node->setRotation(core::vector3df(90, -45 * steering, 0));
}

scene::ISceneNodeAnimator* Cfront_wheel_animator::createClone(scene::ISceneNode*, scene::ISceneManager*)
{
    Cfront_wheel_animator* clone = new Cfront_wheel_animator();
    clone->steering = steering;
    return clone;
}
