// Single-beam range sensor: casts a 6000 mm ray along its node's +X axis every animation pass
// and stores the distance to the nearest hit with Gaussian noise.
#pragma once

#include <irrlicht.h>

class Crobot_shapes;

/// Park-Miller minimal standard generator with a polar-method normal distribution, exactly
/// reproducible on every standard library.
class Clidar_noise {
public:
    Clidar_noise(double mean, double deviation);

    irr::u32 next_raw();   ///< next generator output, 1..2147483646
    double next_uniform(); ///< [0, 1) from two raw outputs
    double next_normal();  ///< mean + deviation * standard normal variate

    irr::u32 state;
    double mean, deviation;
    double cached;
    bool has_cached;
};

class Clidar_animator : public irr::scene::ISceneNodeAnimator {
public:
    Clidar_animator(irr::scene::ISceneCollisionManager* collision_manager, irr::s32 id_bit_mask);

    /// Measures along the node's beam; 0 when nothing is hit within range. Time unused.
    void animateNode(irr::scene::ISceneNode* node, irr::u32 timeMs) override;
    /// Same manager and mask, noise restarted.
    irr::scene::ISceneNodeAnimator* createClone(irr::scene::ISceneNode* node,
                                                irr::scene::ISceneManager* newManager = 0) override;

    irr::scene::ISceneCollisionManager* collision_manager; ///< not reference counted
    irr::s32 id_bit_mask;
    irr::f32 distance; ///< mm, noisy; 0 means no hit
    Clidar_noise noise;
    /// Other robots this lidar sees besides what its mask selects (none by default); never
    /// robot `robot_index`, its own.
    const Crobot_shapes* robots = nullptr;
    int robot_index = -1;
    /// Where the ray query starts looking (null: the whole scene). A race points it at the
    /// nodes that can be hit, so that many robots' nodes are not walked for every beam.
    irr::scene::ISceneNode* query_root = nullptr;
};

/// The sensor's beam from `node`'s current absolute transformation: start and 6000 mm end.
irr::core::line3df lidar_beam(const irr::scene::ISceneNode* node);
