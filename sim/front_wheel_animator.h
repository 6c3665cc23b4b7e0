// Turns a front wheel node to the steering angle.
#pragma once

#include <irrlicht.h>

class Cfront_wheel_animator : public irr::scene::ISceneNodeAnimator {
public:
    Cfront_wheel_animator();

    /// Sets the node's rotation to (90, -45 * steering, 0) degrees; time unused.
    void animateNode(irr::scene::ISceneNode* node, irr::u32 timeMs) override;
    irr::scene::ISceneNodeAnimator* createClone(irr::scene::ISceneNode* node,
                                                irr::scene::ISceneManager* newManager = 0) override;

    irr::f32 steering; ///< -1..1, smoothed by the frame loop
};
