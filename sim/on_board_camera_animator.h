// Places a camera on the followed node, 100 mm ahead and above its origin, looking ahead.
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
};
