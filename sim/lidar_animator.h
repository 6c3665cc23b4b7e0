// Single-beam range sensor: casts a 6000 mm ray along its node's +X axis every animation pass
// and stores the distance to the nearest hit with Gaussian noise.
#pragma once

#include "sim/sensor.h"
#include "world/bvh_selector.h"

#include <irrlicht.h>

#include <cstddef>
#include <cstdint>

class Crobot_shapes;

/// What a ray query works in. Each lidar has its own, so that robots on different threads can
/// measure at once.
struct Sray_scratch {
    irr::core::array<irr::core::triangle3df> triangles;
    CBVHTriangleSelector::Line_scratch line;
};

/// The engine's ray query (the collision manager's getSceneNodeAndCollisionPointFromRay, with
/// debug objects included) step for step, the same answer bit for bit, in the caller's working
/// space: the nearest node under `root` whose ID matches `id_bit_mask` and whose triangles the
/// ray hits, with the point and triangle; null when none.
irr::scene::ISceneNode* ray_query(irr::scene::ISceneNode* root, const irr::core::line3df& ray, irr::s32 id_bit_mask,
                                  irr::core::vector3df& point, irr::core::triangle3df& triangle, Sray_scratch& scratch);

/// Park-Miller minimal standard generator with a polar-method normal distribution, exactly
/// reproducible on every standard library.
/// A noise stream's generator state for a run's seed: in 1..2147483646, derived from the seed
/// and the stream's index among the robot's streams.
irr::u32 lidar_seed_state(std::uint64_t seed, unsigned index);

class Clidar_noise {
public:
    Clidar_noise(double mean, double deviation);

    irr::u32 next_raw();   ///< next generator output, 1..2147483646
    double next_uniform(); ///< [0, 1) from two raw outputs
    double next_normal();  ///< mean + deviation * standard normal variate
    /// The next `count` values of next_normal(), the same numbers, drawn side by side.
    void next_normals(double* out, std::size_t count);

    irr::u32 state;
    double mean, deviation;
    double cached;
    bool has_cached;
};

/// The single-beam lidars' kind.
extern const Ssensor_kind lidar_kind;

class Clidar_animator : public irr::scene::ISceneNodeAnimator, public Csensor {
    irr::f32 own_distance_ = 0; ///< where the reading and the noise live when no robot holds them
    Clidar_noise own_noise_{0.0, 50.0};

public:
    /// Measures into `reading` with `noise` (a robot's state; null: its own).
    Clidar_animator(irr::scene::ISceneCollisionManager* collision_manager, irr::s32 id_bit_mask,
                    irr::f32* reading = nullptr, Clidar_noise* noise = nullptr);
    Clidar_animator(const Clidar_animator&) = delete;
    Clidar_animator& operator=(const Clidar_animator&) = delete;

    const Ssensor_kind& kind() const override { return lidar_kind; }
    const std::string& name() const override { return name_; }
    std::size_t size() const override { return 1; }
    irr::f32* readings() override { return &distance; }
    irr::core::line3df ray(std::size_t i) const override;
    void noise_streams(std::vector<Clidar_noise*>& out) override { out.push_back(&noise); }
    irr::s32 hits() const override { return id_bit_mask; }
    void see(const Crobot_shapes* shapes, int index, irr::scene::ISceneNode* query_root) override;
    void see_obstacles(const Cobstacle_shapes* own) override { own_obstacles = sees_obstacles(id_bit_mask) ? own : nullptr; }
    void look_ahead() override;
    void at_start() override { keep_next_ = true; }
    /// The beam's name and the node it measures from.
    void mount(const std::string& name, irr::scene::ISceneNode* node) { name_ = name, node_ = node; }

    /// Measures along the node's beam; 0 when nothing is hit within range. Time unused.
    void animateNode(irr::scene::ISceneNode* node, irr::u32 timeMs) override;
    /// Same manager and mask, noise restarted.
    irr::scene::ISceneNodeAnimator* createClone(irr::scene::ISceneNode* node,
                                                irr::scene::ISceneManager* newManager = 0) override;

    irr::scene::ISceneCollisionManager* collision_manager; ///< not reference counted
    irr::s32 id_bit_mask;
    irr::f32& distance; ///< mm, noisy; 0 means no hit
    Clidar_noise& noise;
    irr::f32 range = 6000; ///< mm, the beam's length
    /// Other robots this lidar sees besides what its mask selects (none by default); never
    /// robot `robot_index`, its own.
    const Crobot_shapes* robots = nullptr;
    int robot_index = -1;
    bool sees_robots = false; ///< `see` gives it the robots
    const Cobstacle_shapes* own_obstacles = nullptr; ///< the robot's own, seen as walls
    /// Where the ray query starts looking (null: the whole scene). A race points it at the
    /// nodes that can be hit, so that many robots' nodes are not walked for every beam.
    irr::scene::ISceneNode* query_root = nullptr;
    Sray_scratch scratch; ///< for queries under `query_root`

private:
    /// The world's nearest hit along `beam` (0 with `found` null for none).
    irr::f32 world_hit(const irr::core::line3df& beam, irr::scene::ISceneNode*& found);
    std::string name_;
    irr::scene::ISceneNode* node_ = nullptr;
    /// What the world answered along a beam; valid only from a query of the world's own nodes,
    /// which nothing moves.
    struct Answer {
        bool valid = false;
        irr::core::line3df beam;
        irr::scene::ISceneNode* query_root = nullptr;
        irr::scene::ISceneNode* found = nullptr;
        irr::f32 distance = 0;
    };
    Answer ahead_; ///< `look_ahead`'s, for the measurement that follows if its beam is this one
    Answer start_; ///< the robot's start's, kept from the measurement there (see `at_start`)
    bool keep_next_ = true; ///< a run's first measurement is at the start
};

/// The sensor's beam from `node`'s current absolute transformation: start and end `range` mm on.
irr::core::line3df lidar_beam(const irr::scene::ISceneNode* node, irr::f32 range = 6000);
