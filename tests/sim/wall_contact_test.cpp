// Wall contact and clearance: the assembled robot placed at known distances from a wall.
#include "app/trace.h"
#include "sim/wall_contact.h"
#include "support/archive.h"
#include "support/null_app.h"
#include "support/wall_scene.h"
#include "world/bvh_selector.h"

#include <gtest/gtest.h>

#include <cstring>

#include <random>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace irr;
using test_support::Null_app;

namespace {

using core::vector2df;

TEST(ConvexDistance, ShapesInThePlane)
{
    const vector2df square[4] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    struct Case {
        const char* what;
        std::vector<vector2df> other;
        f32 distance;
    } cases[] = {
        {"segment beside", {{13, -5}, {13, 20}}, 3},
        {"segment across", {{-5, 5}, {15, 5}}, 0},
        {"segment touching an edge", {{10, 2}, {20, 2}}, 0},
        {"segment diagonal to a corner", {{12, 14}, {16, 10}}, std::sqrt(18.0f)},
        {"point inside", {{5, 5}}, 0},
        {"point outside a corner", {{13, 14}}, 5},
        {"triangle holding the square", {{-50, -50}, {100, -50}, {-50, 100}}, 0},
        {"triangle clockwise, apart", {{0, 20}, {10, 30}, {10, 20}}, 10},
        {"collinear points, apart along the line", {{20, 5}, {25, 5}, {30, 5}}, 10},
    };
    for (const Case& c : cases) {
        const f32 d = convex_distance(square, 4, c.other.data(), static_cast<int>(c.other.size()));
        EXPECT_NEAR(d, c.distance, 1e-4f) << c.what;
        // Symmetric in its arguments.
        EXPECT_NEAR(convex_distance(c.other.data(), static_cast<int>(c.other.size()), square, 4), c.distance, 1e-4f)
            << c.what;
    }
}

// The robot's outline points on the ground, in its own frame (+X front, +Z right), from its
// assembly's dimensions: chassis, wheels and the lidar housings. The top lidar sits inside
// the chassis' outline.
std::vector<core::vector3df> outline_points()
{
    std::vector<core::vector3df> p;
    for (f32 sz : {-1.f, 1.f}) {
        for (f32 x : {-115.f, 115.f})
            p.push_back({x, 0, 45 * sz}); // chassis
        for (f32 x : {-124.f, -76.f})
            for (f32 z : {50.f, 90.f})
                p.push_back({x, 0, z * sz}); // rear wheels
        for (f32 x : {76.f, 124.f})
            for (f32 z : {57.5f, 82.5f})
                p.push_back({x, 0, z * sz}); // front wheels, straight
    }
    // Lidar housings, 21 long and 18.5 wide: at (160, 0), and at (160, ±50) turned by ±45
    // degrees about the vertical (a turn by a maps local x to (cos a, -sin a) in x and z).
    const f32 c = std::cos(core::PI / 4), s = std::sin(core::PI / 4);
    for (f32 hx : {-10.5f, 10.5f})
        for (f32 hz : {-9.25f, 9.25f}) {
            p.push_back({160 + hx, 0, hz});
            p.push_back({160 + hx * c + hz * s, 0, 50 - hx * s + hz * c});
            p.push_back({160 + hx * c - hz * s, 0, -50 + hx * s + hz * c});
        }
    return p;
}

class Wall_fixture : public ::testing::Test {
protected:
    // One wall: its face toward the robot at z = 300 (world), from x = 0 to 10000.
    static constexpr f32 face = 300;

    void SetUp() override
    {
        std::map<std::string, std::string> entries = test_support::read_archive(test_support::built_archive());
        entries["bordure v2.STL"] = test_support::border_box_stl(0, 10000, face, face + 100);
        test_support::write_archive(dir_.file("wall.pk3"), entries);
        sim_.reset(new Null_app(dir_.file("wall.pk3")));
        ASSERT_TRUE(sim_->started());
        Capp& app = sim_->app();
        // The robot's parts as the runner measures them.
        walls_.reset(new Cwall_contact(robot_wall_contact(app)));
    }

    // Places the robot with heading `heading` (degrees) so that its outline comes `gap` mm
    // short of the wall's face; returns the measurement.
    Swall_reading place(f32 heading, f32 gap)
    {
        Capp& app = sim_->app();
        app.robot.set_pose(core::vector3df(5000, 25, 0), core::vector3df(0, heading, 180));
        app.robot.robot_node->updateAbsolutePosition();
        // The outline's farthest point toward the wall, by the assembly's dimensions.
        f32 reach = -1e9f;
        for (core::vector3df p : outline_points()) {
            app.robot.robot_node->getAbsoluteTransformation().transformVect(p);
            reach = std::max(reach, p.Z);
        }
        app.robot.set_pose(core::vector3df(5000, 25, face - gap - reach), app.robot.state.rotation);
        app.robot.robot_node->updateAbsolutePosition();
        for (scene::ISceneNode* child : app.robot.robot_node->getChildren())
            child->updateAbsolutePosition();
        return walls_->measure();
    }

    test_support::Scratch_dir dir_;
    std::unique_ptr<Null_app> sim_;
    std::unique_ptr<Cwall_contact> walls_;
};

TEST_F(Wall_fixture, KnownGapsStraightAndAtAnAngle)
{
    struct Case {
        f32 heading, gap;
    } cases[] = {
        // Side on (the wheels), nose on (the turned lidar housings) and in between.
        {0, 120}, {0, 5}, {0, 0.5f}, {90, 40}, {-90, 3}, {30, 17}, {-20, 60}, {135, 8},
    };
    for (const Case& c : cases) {
        const Swall_reading r = place(c.heading, c.gap);
        EXPECT_FALSE(r.contact) << c.heading << " " << c.gap;
        // Exact, or at most the tolerance high.
        EXPECT_GE(r.clearance, c.gap - 0.02f) << c.heading << " " << c.gap;
        EXPECT_LE(r.clearance, c.gap + Cwall_contact::tolerance) << c.heading << " " << c.gap;
    }
}

TEST_F(Wall_fixture, TouchingAndOverlappingAreContact)
{
    for (f32 heading : {0.f, 30.f, 90.f, -135.f})
        for (f32 gap : {-0.5f, -20.f, -150.f}) {
            const Swall_reading r = place(heading, gap);
            EXPECT_TRUE(r.contact) << heading << " " << gap;
            EXPECT_EQ(r.clearance, 0.0f);
        }
}

TEST_F(Wall_fixture, BeyondTheRangeReadsInfinite)
{
    const Swall_reading near = place(0, Cwall_contact::default_range - 1);
    EXPECT_NEAR(near.clearance, Cwall_contact::default_range - 1, Cwall_contact::tolerance);
    const Swall_reading far = place(0, Cwall_contact::default_range + 1);
    EXPECT_FALSE(far.contact);
    EXPECT_TRUE(std::isinf(far.clearance));
    // And back: nothing is left over from the far measurement.
    EXPECT_NEAR(place(45, 12).clearance, 12, Cwall_contact::tolerance);
}

TEST_F(Wall_fixture, SteeredFrontWheelsCount)
{
    // Steering turns the front wheels about their centres: their corners swing toward the wall.
    Capp& app = sim_->app();
    const f32 straight = place(0, 20).clearance;
    app.robot.front_wheel_node_2->setRotation(core::vector3df(90, -45, 0));
    app.robot.front_wheel_node_2->updateAbsolutePosition();
    const f32 turned = walls_->measure().clearance;
    EXPECT_NEAR(straight, 20, Cwall_contact::tolerance);
    EXPECT_LT(turned, straight - 1);
}

// The distance field only saves searches: on the shipped circuit, along a wandering path that
// comes near the walls, far from them and through the range's edge, every reading is bit for
// bit the search's own.
TEST(Wall_contact_field, GivesTheSearchsAnswer)
{
    Null_app circuit;
    ASSERT_TRUE(circuit.started());
    Capp& app = circuit.app();
    Cwall_contact with_field = robot_wall_contact(app), searched = robot_wall_contact(app);
    searched.use_field = false;
    std::mt19937 random(7);
    std::uniform_real_distribution<f32> unit(0, 1);
    core::vector3df at(8600, 25, -5000);
    f32 heading = 0;
    int skipped_far = 0, near = 0;
    for (int i = 0; i < 20000; ++i) {
        // Mostly steps of a few centimetres, now and then a jump anywhere on the circuit.
        if (i % 500 == 0)
            at.set(unit(random) * 11000 - 500, 25, unit(random) * 7000 - 6500);
        heading += (unit(random) - 0.5f) * 20;
        at.X += std::cos(heading * core::DEGTORAD) * 40;
        at.Z += std::sin(heading * core::DEGTORAD) * 40;
        app.robot.set_pose(at, core::vector3df(0, heading, 180));
        app.robot.front_wheel_node_1->setRotation(core::vector3df(90, (unit(random) - 0.5f) * 60, 0));
        app.robot.robot_node->updateAbsolutePosition();
        for (scene::ISceneNode* child : app.robot.robot_node->getChildren())
            child->updateAbsolutePosition();
        const Swall_reading a = with_field.measure(), b = searched.measure();
        ASSERT_EQ(a.contact, b.contact) << i;
        ASSERT_EQ(std::memcmp(&a.clearance, &b.clearance, sizeof a.clearance), 0)
            << i << ": " << a.clearance << " against " << b.clearance;
        (std::isinf(b.clearance) ? skipped_far : near) += 1;
    }
    // Both kinds of place were visited.
    EXPECT_GT(skipped_far, 1000);
    EXPECT_GT(near, 1000);
}

// The part of a triangle between two heights, seen from above (Sutherland-Hodgman on both).
// The part of a triangle between two heights, seen from above (Sutherland-Hodgman on both);
// returns the point count, at most 5.
int band_of(const core::triangle3df& t, f32 y_low, f32 y_high, vector2df* flat)
{
    core::vector3df poly[5] = {t.pointA, t.pointB, t.pointC}, out[5];
    int n = 3;
    for (int side = 0; side < 2; ++side) {
        auto inside = [&](const core::vector3df& q) { return side == 0 ? q.Y >= y_low : q.Y <= y_high; };
        const f32 level = side == 0 ? y_low : y_high;
        int m = 0;
        for (int i = 0; i < n; ++i) {
            const core::vector3df &a = poly[i], &b = poly[(i + 1) % n];
            if (inside(a))
                out[m++] = a;
            if (inside(a) != inside(b))
                out[m++] = a + (b - a) * ((level - a.Y) / (b.Y - a.Y));
        }
        std::copy(out, out + m, poly);
        n = m;
    }
    for (int i = 0; i < n; ++i)
        flat[i].set(poly[i].X, poly[i].Z);
    return n;
}

constexpr f32 ring_inner = 3000, ring_outer = 3060;

// Piece i of a ring of `pieces` blocks of wall between radius 3000 (the inner face) and 3060,
// from 20 mm up (below the robot's top, above its bottom: triangles are cut by the parts'
// heights) to 120 mm.
void ring_piece(test_support::Wall_scene& scene, int i, int pieces)
{
    auto at = [&](int k, f32 r) {
        const f32 a = 2 * core::PI * static_cast<f32>(k) / pieces;
        return vector2df(r * std::cos(a), r * std::sin(a));
    };
    const vector2df q[4] = {at(i, ring_inner), at(i + 1, ring_inner), at(i + 1, ring_outer), at(i, ring_outer)};
    scene.block(q, false, 20, 120);
}

// A ring of wall cut into 9.4 mm pieces: alongside the robot lie hundreds of small triangles at
// nearly one distance, where the search passes over the most. Every reading is what a look at
// every triangle gives: contact exactly, the clearance at most the tolerance high.
TEST(Wall_contact_search, AgreesWithEveryTriangleOfAFineCurvedWall)
{
    // 2000 blocks between radius 3000 (the inner face) and 3060, from 20 mm up (below the
    // robot's top, above its bottom: triangles are cut by the parts' heights) to 120 mm.
    test_support::Wall_scene ring;
    scene::ISceneManager* smgr = ring.smgr();
    const int pieces = 2000;
    const f32 inner = ring_inner, outer = ring_outer;
    for (int i = 0; i < pieces; ++i)
        ring_piece(ring, i, pieces);
    const CBVHTriangleSelector& selector = *ring.place();
    std::vector<core::triangle3df> all(static_cast<size_t>(selector.getTriangleCount()));
    s32 count = 0;
    selector.getTriangles(all.data(), static_cast<s32>(all.size()), count);
    ASSERT_EQ(count, pieces * 10);

    // A robot-sized set of boxes: a chassis and four wheels standing out at its sides.
    scene::IMesh* chassis = smgr->getGeometryCreator()->createCubeMesh(core::vector3df(230, 36, 90));
    scene::IMesh* wheel = smgr->getGeometryCreator()->createCubeMesh(core::vector3df(48, 48, 40));
    scene::IMeshSceneNode* robot = smgr->addMeshSceneNode(chassis);
    std::vector<scene::ISceneNode*> parts = {robot};
    for (const core::vector3df& at : {core::vector3df(-100, 0, -70), core::vector3df(-100, 0, 70),
                                      core::vector3df(100, 0, -70), core::vector3df(100, 0, 70)})
        parts.push_back(smgr->addMeshSceneNode(wheel, robot, -1, at));
    chassis->drop();
    wheel->drop();
    Cwall_contact walls(&selector);
    for (scene::ISceneNode* part : parts)
        ASSERT_TRUE(walls.add_part(part));

    std::mt19937 random(11);
    std::uniform_real_distribution<f32> unit(0, 1);
    std::vector<core::triangle3df> near_robot;
    f32 angle = 0, radius = inner - 150;
    int near = 0, touching = 0;
    for (int i = 0; i < 200; ++i) {
        // Along the ring in steps of a few centimetres, inside and outside, now and then a jump.
        if (i % 40 == 0)
            radius = unit(random) < 0.5f ? inner - 60 - 300 * unit(random) : outer + 60 + 300 * unit(random);
        angle += 30 / radius;
        radius += (unit(random) - 0.5f) * 60;
        const f32 heading = -angle * core::RADTODEG + 90 + (unit(random) - 0.5f) * 40;
        robot->setPosition(core::vector3df(radius * std::cos(angle), 25, radius * std::sin(angle)));
        robot->setRotation(core::vector3df(0, heading, 180));
        for (scene::ISceneNode* part : parts)
            part->updateAbsolutePosition();
        const Swall_reading r = walls.measure();

        // Every triangle against every part. Pieces and parts are small: a piece half a metre
        // from the robot's origin is beyond the range.
        near_robot.clear();
        for (const core::triangle3df& t : all)
            if (t.pointA.getDistanceFromSQ(robot->getAbsolutePosition()) < 500 * 500)
                near_robot.push_back(t);
        f32 exact = Cwall_contact::beyond_range;
        for (scene::ISceneNode* part : parts) {
            core::vector3df corners[8];
            part->getBoundingBox().getEdges(corners);
            f32 y_low = 1e9f, y_high = -1e9f;
            for (core::vector3df& c : corners) {
                part->getAbsoluteTransformation().transformVect(c);
                y_low = std::min(y_low, c.Y);
                y_high = std::max(y_high, c.Y);
            }
            vector2df outline[8];
            const int n = box_outline(corners, outline);
            for (const core::triangle3df& t : near_robot) {
                vector2df wall[5];
                const int m = band_of(t, y_low, y_high, wall);
                if (m)
                    exact = std::min(exact, convex_distance(outline, n, wall, m));
            }
        }
        ASSERT_EQ(r.contact, exact <= 0) << i << ": exactly " << exact;
        if (exact <= 0) {
            EXPECT_EQ(r.clearance, 0.0f) << i;
            ++touching;
        } else if (exact < Cwall_contact::default_range - Cwall_contact::tolerance) {
            EXPECT_GE(r.clearance, exact - 0.001f) << i;
            EXPECT_LE(r.clearance, exact + Cwall_contact::tolerance + 0.001f) << i;
            ++near;
        } else if (exact >= Cwall_contact::default_range) {
            EXPECT_TRUE(std::isinf(r.clearance)) << i << ": " << r.clearance << ", exactly " << exact;
        }
    }
    // The walk came near, touched, and went beyond the range.
    EXPECT_GT(near, 60);
    EXPECT_GT(touching, 10) << near;
}

} // namespace

// Elements robots touch are searched as one: a ring of wall split into two elements (every
// other piece in each) reads as the whole ring, contact exactly, the clearance within the
// tolerance, with the distance field and without.
TEST(Wall_contact_search, TouchedElementsReadAsOne)
{
    test_support::Wall_scene whole, even, odd;
    const int pieces = 400;
    for (int i = 0; i < pieces; ++i) {
        ring_piece(whole, i, pieces);
        ring_piece(i % 2 ? odd : even, i, pieces);
    }
    const CBVHTriangleSelector* one = whole.place();
    const std::vector<const CBVHTriangleSelector*> two = {even.place(), odd.place(), nullptr};
    scene::ISceneManager* smgr = whole.smgr();
    scene::IMesh* chassis = smgr->getGeometryCreator()->createCubeMesh(core::vector3df(230, 36, 90));
    scene::IMeshSceneNode* robot = smgr->addMeshSceneNode(chassis);
    chassis->drop();
    for (const bool field : {true, false}) {
        SCOPED_TRACE(field ? "with the field" : "searched");
        Cwall_contact a(one), b(two);
        a.use_field = b.use_field = field;
        ASSERT_TRUE(a.add_part(robot) && b.add_part(robot));
        std::mt19937 random(5);
        std::uniform_real_distribution<f32> unit(0, 1);
        int near = 0;
        for (int i = 0; i < 300; ++i) {
            const f32 angle = unit(random) * 2 * core::PI, radius = 2700 + unit(random) * 700;
            robot->setPosition(core::vector3df(radius * std::cos(angle), 25, radius * std::sin(angle)));
            robot->setRotation(core::vector3df(0, unit(random) * 360, 180));
            robot->updateAbsolutePosition();
            const Swall_reading ra = a.measure(), rb = b.measure();
            ASSERT_EQ(ra.contact, rb.contact) << i;
            if (std::isfinite(ra.clearance) && std::isfinite(rb.clearance)) {
                EXPECT_NEAR(ra.clearance, rb.clearance, Cwall_contact::tolerance) << i;
                ++near;
            } else {
                EXPECT_GE(std::min(ra.clearance, rb.clearance), Cwall_contact::default_range - Cwall_contact::tolerance) << i;
            }
        }
        EXPECT_GT(near, 50);
    }
}
