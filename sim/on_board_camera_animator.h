// Places a camera on the followed node, ahead of and above its origin (100 mm each on the
// design's robot), looking ahead.
#pragma once

#include <irrlicht.h>

class Con_board_camera_animator : public irr::scene::ISceneNodeAnimator {
public:
    /// `followed` is not reference counted; it must outlive the animator.
    explicit Con_board_camera_animator(irr::scene::ISceneNode* followed);

    /// `node` must be a camera; time unused.
    void animateNode(irr::scene::ISceneNode* node, irr::u32 timeMs) override;
    irr::scene::ISceneNodeAnimator* createClone(irr::scene::ISceneNode* node,
                                                irr::scene::ISceneManager* newManager = 0) override;

    irr::scene::ISceneNode* followed_node;
    /// Where the camera sits on the followed node, mm: the design's robot's place by default.
    irr::f32 ahead = 100, above = 100;
};
