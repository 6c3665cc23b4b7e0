// Planar scanning lidar: many level beams from one point every animation pass, one distance
// per beam with the single beams' noise model.
//
// Every beam lies in the level plane through the scanner, so a wall triangle meets all of them
// along one segment: the walls are cut by that plane once, and each beam is met with the
// segments in its direction, nearest parts of the hierarchy first, skipping parts hidden behind
// what the beams already see. The readings equal the engine's ray query, beam by beam.
#pragma once

#include "sim/lidar_animator.h"
#include "sim/robot_description.h"

#include <irrlicht.h>
#include <memory>
#include <vector>

class Crobot_shapes;
class Clevel_walls;
class Cplane_scanner;

/// The scanning lidars' kind.
extern const Ssensor_kind scanner_kind;

class Cscan_animator : public irr::scene::ISceneNodeAnimator, public Csensor {
    std::vector<irr::f32> own_distances_; ///< where the readings and the noise live when no robot holds them
    Clidar_noise own_noise_{0.0, 0.0};

public:
    /// Measures into `readings` (one per beam) with `noise` (a robot's state; null: its own).
    Cscan_animator(irr::scene::ISceneCollisionManager* collision_manager, const Sscanner_description& description,
                   irr::f32* readings = nullptr, Clidar_noise* noise = nullptr);
    ~Cscan_animator() override;
    Cscan_animator(const Cscan_animator&) = delete;
    Cscan_animator& operator=(const Cscan_animator&) = delete;

    const Ssensor_kind& kind() const override { return scanner_kind; }
    const std::string& name() const override { return description.name; }
    std::size_t size() const override { return distances.size(); }
    irr::f32* readings() override { return distances.data(); }
    irr::core::line3df ray(std::size_t i) const override { return beam(node_, static_cast<int>(i)); }
    void noise_streams(std::vector<Clidar_noise*>& out) override { out.push_back(&noise); }
    irr::s32 hits() const override { return id_bit_mask; }
    void see(const Crobot_shapes* shapes, int index, irr::scene::ISceneNode* query_root) override;
    void see_obstacles(const Cobstacle_shapes* own) override { own_obstacles = sees_obstacles(id_bit_mask) ? own : nullptr; }
    void look_ahead() override;
    void at_start() override { keep_next_ = true; }
    /// The node it measures from.
    void mount(irr::scene::ISceneNode* node) { node_ = node; }

    /// Measures every beam; 0 for a beam that hits nothing within range. Time unused.
    void animateNode(irr::scene::ISceneNode* node, irr::u32 timeMs) override;
    irr::scene::ISceneNodeAnimator* createClone(irr::scene::ISceneNode* node,
                                                irr::scene::ISceneManager* newManager = 0) override;

    /// The geometric distance of each beam (no noise; infinite for a miss): through the plane
    /// cut (`exact` false) or through the engine's ray query for every beam (`exact` true).
    void measure_geometry(irr::scene::ISceneNode* node, std::vector<irr::f32>& out, bool exact);

    /// Beam `i`'s world line from the node's current absolute transformation.
    irr::core::line3df beam(const irr::scene::ISceneNode* node, int i) const;
    /// The beam nearest to `yaw` degrees to the right of the robot's straight ahead, or -1.
    int beam_towards(double yaw) const;

    irr::scene::ISceneCollisionManager* collision_manager; ///< not reference counted
    Sscanner_description description;
    irr::s32 id_bit_mask;
    Sreadings distances; ///< mm, noisy; 0 means no hit
    Clidar_noise& noise;
    const Crobot_shapes* robots = nullptr; ///< other robots it sees, never `robot_index`
    const Cobstacle_shapes* own_obstacles = nullptr; ///< the robot's own, seen as walls
    /// Its robot's steps since the start (null: every step scans): with `every` K it scans at
    /// steps 1, K + 1, 2K + 1, ... and its readings hold in between.
    const irr::u32* clock = nullptr;
    bool due(irr::u32 step) const { return !clock || description.every <= 1 || (step - 1) % static_cast<irr::u32>(description.every) == 0; }
    int robot_index = -1;
    irr::scene::ISceneNode* query_root = nullptr; ///< null: the whole scene
    bool exact = false; ///< every beam through the engine's query (for checking the fast way)

private:
    /// `measure_geometry`'s part of the world (walls, arch), before the robots it sees.
    void world_geometry(irr::scene::ISceneNode* node, std::vector<irr::f32>& out, bool exact);
    /// Then the robots it sees, where they are nearer.
    void see_robots(irr::scene::ISceneNode* node, std::vector<irr::f32>& out) const;
    irr::scene::ISceneNode* node_ = nullptr;
    /// What the world answered at a placement (its walls and arch, each beam's nearest);
    /// valid only from a query of the world's own nodes, which nothing moves.
    struct Answer {
        bool valid = false;
        irr::core::matrix4 placement;
        irr::scene::ISceneNode* query_root = nullptr;
        bool exact = false;
        std::vector<irr::f32> nearest;
    };
    Answer ahead_; ///< `look_ahead`'s, for the measurement that follows if it stands where this one did
    Answer start_; ///< the robot's start's, kept from the measurement there (see `at_start`)
    bool keep_next_ = true; ///< a run's first measurement is at the start
    std::vector<irr::core::vector2df> directions_; ///< per beam, in the node's level plane (x, z)
    /// The walls cut by the scanner's level plane, per walls node, laid at the first scan at
    /// that height and placement.
    struct Cut_walls {
        const irr::scene::ITriangleSelector* selector;
        irr::core::matrix4 placement;
        irr::f32 y;
        irr::s32 triangles;
        std::shared_ptr<const Clevel_walls> walls;
    };
    std::vector<Cut_walls> cut_walls_;
    std::unique_ptr<Cplane_scanner> plane_; ///< its beams in the level plane, and the search's work
    std::vector<irr::f32> work_;
    std::vector<double> noise_; ///< this scan's draws
    Sray_scratch scratch_;
};
