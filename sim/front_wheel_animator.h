// Turns a front wheel node to the steering angle.
#pragma once

#include <irrlicht.h>

struct Smotion_state;

class Cfront_wheel_animator : public irr::scene::ISceneNodeAnimator {
    irr::f32 own_ = 0;

public:
    /// Turns by `steering` (a robot's state; null: its own).
    explicit Cfront_wheel_animator(irr::f32* steering = nullptr);
    Cfront_wheel_animator(const Cfront_wheel_animator&) = delete;
    Cfront_wheel_animator& operator=(const Cfront_wheel_animator&) = delete;

    /// Turns by the motion model's steering angle instead (`angle` of `motion`, radians).
    void follow_angle(const Smotion_state* motion, double (*angle)(const Smotion_state&))
    {
        motion_ = motion, angle_ = angle;
    }
    /// Sets the node's rotation to (90, -45 * steering, 0) degrees, or by the model's angle;
    /// time unused.
    void animateNode(irr::scene::ISceneNode* node, irr::u32 timeMs) override;
    irr::scene::ISceneNodeAnimator* createClone(irr::scene::ISceneNode* node,
                                                irr::scene::ISceneManager* newManager = 0) override;

    irr::f32& steering; ///< -1..1, smoothed by the frame loop

private:
    const Smotion_state* motion_ = nullptr;
    double (*angle_)(const Smotion_state&) = nullptr;
};
