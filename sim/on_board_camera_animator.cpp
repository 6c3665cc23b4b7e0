/*
 * Carries two points of the followed node's frame, the camera's place and a far target, through
 * its absolute transformation on each animation call.
 */
#include "sim/on_board_camera_animator.h"

using namespace irr;

Con_board_camera_animator::Con_board_camera_animator(scene::ISceneNode* followed) : followed_node(followed) {}

void Con_board_camera_animator::animateNode(scene::ISceneNode* node, u32)
{
    if (!node || !followed_node)
        return;
    scene::ICameraSceneNode* camera = static_cast<scene::ICameraSceneNode*>(node);
    const core::matrix4& m = followed_node->getAbsoluteTransformation();
    // Up is negative y in that frame, hence -above; both points are local until transformVect
    // turns them into world coordinates.
    core::vector3df position(ahead, -above, 0), target(1000, 0, 0);
    m.transformVect(position);
    m.transformVect(target);
    camera->setPosition(position);
    camera->setTarget(target);
}

scene::ISceneNodeAnimator* Con_board_camera_animator::createClone(scene::ISceneNode*, scene::ISceneManager*)
{
    Con_board_camera_animator* clone = new Con_board_camera_animator(followed_node);
    clone->ahead = ahead;
    clone->above = above;
    return clone;
}
