// The track as the application builds it from the shipped archive.
#include "sim/lidar_animator.h"
#include "sim/robot_animator.h"
#include "sim/sensor.h"
#include "world/track_elements.h"
#include "support/archive.h"
#include "support/null_app.h"
#include "support/track_check.h"

#include <gtest/gtest.h>

using namespace irr;
using test_support::Null_app;

namespace {

// Depth first, each child ahead of its own descendants; n itself is not added. The order matters
// to callers that compare by index.
void collect_nodes(scene::ISceneNode* n, std::vector<scene::ISceneNode*>& out)
{
    const scene::ISceneNodeList& children = n->getChildren();
    for (scene::ISceneNodeList::ConstIterator it = children.begin(); it != children.end(); ++it) {
        out.push_back(*it);
        collect_nodes(*it, out);
    }
}

// Returns the nearest node with a triangle selector that the segment meets, or null. A node
// qualifies when its ID shares a bit with mask; mask 0 turns that filter off. The point is copied
// out even on a miss, so it means something only when the result is not null.
scene::ISceneNode* hit(Capp& app, core::vector3df from, core::vector3df to, s32 mask, core::vector3df* at = nullptr)
{
    core::vector3df point;
    core::triangle3df tri;
    scene::ISceneNode* n =
        app.collision_manager->getSceneNodeAndCollisionPointFromRay(core::line3df(from, to), point, tri, mask, 0, false);
    if (at)
        *at = point;
    return n;
}

TEST(Track, OnlyBorderAndArchCarrySelectors)
{
    Null_app sim;
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    std::vector<scene::ISceneNode*> nodes;
    collect_nodes(app.smgr->getRootSceneNode(), nodes);
    std::vector<scene::ISceneNode*> with_selector;
    for (scene::ISceneNode* n : nodes)
        if (n->getTriangleSelector())
            with_selector.push_back(n);
    // The size is asserted first because the next checks index both entries. They also fix the
    // order: the border comes before the arch in the scene tree.
    ASSERT_EQ(with_selector.size(), 2u);
    EXPECT_EQ(with_selector[0], app.border_node);
    EXPECT_EQ(with_selector[1], app.arch_node);
    EXPECT_EQ(app.border_node->getID(), 1);
    EXPECT_EQ(app.arch_node->getID(), 2);
    for (scene::ISceneNode* n : {app.black_line_node, app.white_line_node, app.green_line_node, app.red_line_node})
        EXPECT_EQ(n->getID(), 0);
    // An ID of -1 has every bit set, so the floor matches any mask. What keeps rays from hitting
    // it is its lack of a selector.
    EXPECT_EQ(app.ground_node->getID(), -1);
}

TEST(Track, MasksSelectBorderOrArch)
{
    Null_app sim;
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    // Across the start straight at lidar height: the wall, from inside and from outside.
    core::vector3df at;
    // Starting on the centre line at Z -5000, the ray stops at the inner face 700 away. The next
    // one comes from outside the opposite wall and meets its outer face at -5760.
    EXPECT_EQ(hit(app, {5000, 35, -5000}, {5000, 35, -3000}, 1, &at), app.border_node);
    EXPECT_NEAR(at.Z, -4300, 1);
    EXPECT_EQ(hit(app, {5000, 35, -7000}, {5000, 35, -5000}, 1, &at), app.border_node);
    EXPECT_NEAR(at.Z, -5760, 1);
    // The same segment that met the wall above now finds nothing, because mask 2 leaves only the
    // arch.
    EXPECT_EQ(hit(app, {5000, 35, -5000}, {5000, 35, -3000}, 2), nullptr);
    // Straight up under the arch's cross-beam.
    EXPECT_EQ(hit(app, {2600, 100, -5000}, {2600, 3000, -5000}, 2), app.arch_node);
    EXPECT_EQ(hit(app, {2600, 100, -5000}, {2600, 3000, -5000}, 1), nullptr);
    // Down onto the start line and the floor: lines and ground are never hit.
    EXPECT_EQ(hit(app, {8500, 500, -5000}, {8500, -100, -5000}, 0), nullptr);
    // Mask 0 skips the ID test and mask -1 accepts any nonzero ID, so between them they would
    // reveal a selector on the lines or the floor.
    EXPECT_EQ(hit(app, {8500, 500, -5000}, {8500, -100, -5000}, -1), nullptr);
}

TEST(Track, StartAndFinishLinesShareOneMesh)
{
    Null_app sim;
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    ASSERT_NE(app.green_line_node, nullptr);
    ASSERT_NE(app.red_line_node, nullptr);
    // Compares pointers, not shapes: both nodes must hold the very same mesh, so the colours can
    // differ only through each node's own material.
    EXPECT_EQ(app.green_line_node->getMesh(), app.red_line_node->getMesh());
    video::ITexture* green = app.green_line_node->getMaterial(0).getTexture(0);
    video::ITexture* red = app.red_line_node->getMaterial(0).getTexture(0);
    ASSERT_TRUE(green && red);
    EXPECT_NE(green, red);
    EXPECT_EQ(core::stringc(green->getName().getPath()), "green.bmp");
    EXPECT_EQ(core::stringc(red->getName().getPath()), "red.bmp");
}

TEST(Track, EveryTrackMaterialIsUnlitAndFogged)
{
    Null_app sim;
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    for (scene::IMeshSceneNode* n : {app.border_node, app.black_line_node, app.white_line_node, app.arch_node,
                                     app.green_line_node, app.red_line_node, app.ground_node}) {
        ASSERT_NE(n, nullptr);
        // Without this, a node with no materials would skip the inner loop and pass unchecked.
        ASSERT_GT(n->getMaterialCount(), 0u);
        for (u32 i = 0; i < n->getMaterialCount(); ++i) {
            EXPECT_FALSE(n->getMaterial(i).Lighting);
            EXPECT_TRUE(n->getMaterial(i).FogEnable);
            EXPECT_FALSE(n->getMaterial(i).Wireframe);
        }
    }
    EXPECT_NE(app.ground_node->getMaterial(0).getTexture(0), nullptr);
}

// The track is its list of elements, in the archive's order and the design's roles, the floor
// last; the sensors' masks come from the categories' rules.
TEST(Track, ElementsInTheirOrderAndRoles)
{
    Null_app sim;
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    const std::vector<Capp::Strack_element>& t = app.track_elements;
    // One element per archive entry, plus the floor, which has no entry of its own.
    ASSERT_EQ(t.size(), track_entries().size() + 1);
    // The shipped archive has an arch, so no lap line's gate (null).
    const scene::IMeshSceneNode* roles[] = {app.border_node,     app.black_line_node, app.white_line_node,
                                            app.arch_node,       nullptr,             app.green_line_node,
                                            app.red_line_node,   app.ground_node};
    // Guards the indexing of roles below, where t's size drives the loop.
    ASSERT_EQ(t.size(), std::size(roles));
    EXPECT_EQ(app.lap_gate_node, app.arch_node);
    for (size_t i = 0; i < t.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(t[i].node, roles[i]);
        // An element whose node was not built keeps its place in the list, so later indexes still
        // line up with their roles.
        if (!t[i].node)
            continue;
        EXPECT_EQ(t[i].node->getID(), category_rule(t[i].category).node_id);
        EXPECT_EQ(t[i].node->getTriangleSelector() != nullptr, category_rule(t[i].category).answers_rays);
    }
    EXPECT_EQ(t.back().category, Ecategory::floor);
    // Walls give bit 1 and the arch bit 2, so both together give 3. Robots add no bit: alone they
    // give 0, which the collision manager would read as "no filter", not as "nothing".
    EXPECT_EQ(ray_mask(SEES_WALLS | SEES_ROBOTS), 1);
    EXPECT_EQ(ray_mask(SEES_ARCH), 2);
    EXPECT_EQ(ray_mask(SEES_WALLS | SEES_ARCH), 3);
    EXPECT_EQ(ray_mask(SEES_ROBOTS), 0);
}

// The floor is the design's 60 m square under a circuit within it, and reaches past any larger
// one, far from the origin too.
TEST(Track, TheFloorFollowsTheCircuit)
{
    // The half width is measured from the origin, so the farthest coordinate counts, not the
    // circuit's size. Up to 30000 the result stays 30000; beyond that 5000 is added: 70000 gives
    // 75000, and 230000 gives 235000 although that circuit is only 140000 wide.
    const struct {
        core::aabbox3df circuit;
        f32 half;
    } cases[] = {
        {core::aabbox3df(-1000, 0, -9000, 14000, 600, 1000), 30000},    // the shipped circuit's size
        {core::aabbox3df(-30000, 0, -30000, 30000, 600, 30000), 30000}, // just within
        {core::aabbox3df(-70000, 0, -20000, 70000, 600, 20000), 75000}, // 140 m across
        {core::aabbox3df(90000, 0, 95000, 230000, 600, 160000), 235000}, // far from the origin
    };
    for (const auto& c : cases)
        EXPECT_EQ(floor_half_width(c.circuit), c.half) << c.circuit.MaxEdge.X;
    // Declared before the simulator that opens the archive in it, hence destroyed after it.
    test_support::Scratch_dir dir;
    std::map<std::string, std::string> entries = test_support::read_archive(test_support::built_archive());
    // Replaces only the border; the other entries stay as shipped. The floor must then reach
    // beyond 105000 on both sides of the origin.
    entries["bordure v2.STL"] = test_support::border_box_stl(100000, 100500, -5000, 5000);
    test_support::write_archive(dir.file("far.pk3"), entries);
    Null_app sim(dir.file("far.pk3"));
    ASSERT_TRUE(sim.started());
    const core::aabbox3df floor = sim.app().ground_node->getTransformedBoundingBox();
    EXPECT_GE(floor.MaxEdge.X, 105000);
    EXPECT_LE(floor.MinEdge.X, -105000);
    EXPECT_EQ(floor_half_width(core::aabbox3df(-1, 0, -1, 1, 0, 1)), 30000);
    Null_app shipped;
    ASSERT_TRUE(shipped.started());
    EXPECT_EQ(shipped.app().ground_node->getTransformedBoundingBox().MaxEdge.X, 30000) << "the design's floor";
}

TEST(Track, MissingArchLeavesTheRestBuilt)
{
    test_support::Scratch_dir dir;
    std::map<std::string, std::string> entries = test_support::read_archive(test_support::built_archive());
    // erase returns the number of entries removed. Checking for 1 stops a renamed entry from
    // leaving the arch in and the test running on the full track.
    ASSERT_EQ(entries.erase("arche.STL"), 1u);
    test_support::write_archive(dir.file("no-arch.pk3"), entries);
    Null_app sim(dir.file("no-arch.pk3"));
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    EXPECT_EQ(app.arch_node, nullptr);
    for (scene::IMeshSceneNode* n : {app.border_node, app.black_line_node, app.white_line_node, app.green_line_node,
                                     app.red_line_node, app.ground_node})
        EXPECT_NE(n, nullptr);
    // Without a gate no lap is ever started, however the robot drives.
    sim.set_time(5000);
    // Puts the robot at X 2600, where the arch would stand, so with the arch present this position
    // would be inside the gate.
    app.robot.set_pose(core::vector3df(2600, 25, -5000), app.robot.state.rotation);
    for (int i = 0; i < 100; ++i)
        sim.frame(33);
    EXPECT_TRUE(app.robot.first_gate_pending);
}

TEST(Track, StartPoseIsMidCorridorOnAStraight)
{
    const test_support::Corridor corridor;
    // Three points along the straight at the same Z, so the line through them is centred and not
    // just one spot.
    EXPECT_LT(corridor.distance_to_centre(8600, -5000), 0.5);
    EXPECT_LT(corridor.distance_to_centre(8000, -5000), 0.5);
    EXPECT_LT(corridor.distance_to_centre(3000, -5000), 0.5);
    EXPECT_GE(corridor.layout().corridor_width, 1200);
    EXPECT_LE(corridor.layout().corridor_width, 1800);

    Null_app sim;
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    // The side beams see the walls at the same distance.
    core::vector3df l, r;
    // The hits are asserted because l and r hold no wall point after a miss.
    ASSERT_NE(hit(app, lidar_beam(app.robot.lidar_left_node).start, lidar_beam(app.robot.lidar_left_node).end, 1, &l), nullptr);
    ASSERT_NE(hit(app, lidar_beam(app.robot.lidar_right_node).start, lidar_beam(app.robot.lidar_right_node).end, 1, &r), nullptr);
    // Distances run from each lidar's own position, not from the beam's start, and may differ by
    // at most 1.
    EXPECT_NEAR(l.getDistanceFrom(app.robot.lidar_left_node->getAbsolutePosition()),
                r.getDistanceFrom(app.robot.lidar_right_node->getAbsolutePosition()), 1.0);
}

TEST(Track, ArchIsAGateTheRobotCannotJumpAndTheTopLidarSees)
{
    Null_app sim;
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    const core::aabbox3df gate = app.arch_node->getTransformedBoundingBox();
    // At 12600 per second a 33 ms frame moves the robot about 416, less than 500, so at least one
    // frame must fall inside the gate.
    EXPECT_GE(gate.MaxEdge.X - gate.MinEdge.X, 500);
    EXPECT_TRUE(gate.isPointInside(core::vector3df(2600, 25, -5000)));
    // This point and the next lie 650 to either side of the centre line, close to the walls at
    // 700, so driving along a wall does not avoid the gate.
    EXPECT_TRUE(gate.isPointInside(core::vector3df(2600, 25, -5650)));
    EXPECT_TRUE(gate.isPointInside(core::vector3df(2600, 25, -4350)));

    // Top speed at 33 ms frames: every pass is seen.
    app.robot.manual_throttle = 1; // no joystick: nothing overwrites it
    app.robot.robot_animator->throttle = 1;
    app.robot.robot_animator->speed = 12600;
    sim.set_time(2000);
    // Matches the animator's clock to the simulated time, so the first frame advances 33 ms and
    // not the whole gap since its previous update.
    app.robot.robot_animator->last_time = 2000;
    bool top_saw_arch = false;
    for (int pass = 0; pass < 3; ++pass) {
        // Starts at 4000, 4037 and 4074, so the frames sample the gate at different offsets. The
        // robot faces -X and has 1400 to go to X 2600: about four frames, well within the twelve
        // allowed.
        app.robot.set_pose(core::vector3df(4000.0f + 37.0f * pass, 25, -5000), core::vector3df(0, 0, 180));
        // Rearms the gate by hand, since the previous pass has already cleared first_gate_pending,
        // and the loop below would otherwise end at once.
        app.robot.first_gate_pending = true;
        app.robot.in_gate = false;
        app.robot.last_gate_time = 0;
        for (int i = 0; i < 12 && app.robot.first_gate_pending; ++i) {
            sim.frame(33);
            // Accumulates over all passes, because one sighting of the arch is enough and a given
            // pass may have no frame with the beam under it.
            top_saw_arch = top_saw_arch || app.robot.lidar_top->distance != 0;
        }
        EXPECT_FALSE(app.robot.first_gate_pending) << "pass " << pass;
        // Shows that the pass really was made near top speed; a slowed robot would cross the gate
        // in smaller steps and prove less.
        EXPECT_GT(app.robot.robot_animator->speed, 12000);
    }
    EXPECT_TRUE(top_saw_arch);
}

} // namespace
