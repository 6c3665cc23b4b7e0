// A team's own robot: its description read and refused, assembled, driven, and its scanner's
// readings against the engine's own ray query.
#include "sim/lidar_animator.h"
#include "sim/on_board_camera_animator.h"
#include "sim/robot_animator.h"
#include "sim/robot_description.h"
#include "sim/scan_animator.h"
#include "support/null_app.h"
#include "world/bvh_selector.h"
#include "support/runs.h"
#include "support/wall_scene.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cfloat>
#include <cmath>
#include <random>

using namespace irr;
using test_support::Null_app;
using test_support::Wall_scene;

namespace {

const std::string robots_dir = ZURIDO_SOURCE_DIR "/robots/";

// Loads the shipped design file and starts two simulators, one without a robot file and one with
// it, then compares their part nodes pairwise. An edit to either the file or the built-in design
// has to be matched in the other.
TEST(Robot_description, DesignFileIsTheDesignsRobot)
{
    Srobot_description d;
    std::string error;
    ASSERT_TRUE(load_robot_description(robots_dir + "design.robot", d, error)) << error;
    EXPECT_TRUE(d.design);
    EXPECT_EQ(d.name, "design");
    // Built from the file, every node stands where the built-in design puts it.
    Null_app plain, described(test_support::built_archive(), nullptr, robots_dir + "design.robot");
    ASSERT_TRUE(plain.started() && described.started());
    const core::list<scene::ISceneNode*>& a = plain.app().robot.robot_node->getChildren();
    const core::list<scene::ISceneNode*>& b = described.app().robot.robot_node->getChildren();
    ASSERT_EQ(a.size(), 8u);
    // The loop below tests its end on the first list alone, so unequal lengths have to stop the
    // test here.
    ASSERT_EQ(a.size(), b.size());
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        EXPECT_EQ((*i)->getAbsoluteTransformation(), (*j)->getAbsoluteTransformation());
        EXPECT_EQ((*i)->getBoundingBox().MaxEdge, (*j)->getBoundingBox().MaxEdge);
    }
}

TEST(Robot_description, ShippedRobotsRead)
{
    // These robots have to parse, not count as the design, and carry what the built-in autopilot
    // needs. A robot added here without suitable sensors fails the last check even if its file is
    // well formed.
    for (const char* name : {"scanner", "small", "tenth"}) {
        Srobot_description d;
        std::string error;
        ASSERT_TRUE(load_robot_description(robots_dir + name + ".robot", d, error)) << error;
        EXPECT_FALSE(d.design) << name;
        EXPECT_TRUE(d.drivable_by_builtin()) << name;
    }
}

TEST(Robot_description, RefusalsNameTheLine)
{
    std::string many_sensors, many_beams;
    // Sixty-five lines are one more than the limit of 64, so the refusal has to name the last
    // line.
    for (int i = 0; i < 65; ++i)
        many_sensors += "lidar b" + std::to_string(i) + " at 0 0 0\n";
    for (int i = 0; i < 5; ++i)
        many_beams += "scanner s" + std::to_string(i) + " at 0 0 0 beams 1000\n";
    // Each text is paired with the whole message it must give; the leading "r" is the source name
    // passed to the parser. Repeated lines name the first one as well. The stiffness refusal at
    // the end depends on several values together and names the line of 'motion', not that of
    // 'inertia'.
    const struct {
        std::string text, message;
    } cases[] = {
        {"chassis 230 36 90\nwings 3\n", "r, line 2: unknown word 'wings'"},
        {"chassis 230 36\n", "r, line 1: 'chassis' needs a width in mm"},
        {"chassis 230 abc 90\n", "r, line 1: 'abc' is not a number (a height in mm of 'chassis')"},
        {"wheels -24 200 140\n", "r, line 1: a radius in mm of 'wheels' goes from above 0 to 5000, not '-24'"},
        {"drive nan\n", "r, line 1: 'nan' is not a number (mm/s² per unit of throttle of 'drive')"},
        {"ride 1e400\n", "r, line 1: '1e400' is not a number (a height in mm of 'ride')"},
        {"ride 25\nride 30\n", "r, line 2: a second 'ride' line (the first is line 1)"},
        {"lidar a at 0 0 0\nlidar a at 0 0 0\n", "r, line 2: a second sensor named 'a' (the first is line 1)"},
        {"lidar a aim 0 0\n", "r, line 1: 'lidar a' needs 'at FORWARD RIGHT UP'"},
        {"lidar a at 900 0 0\n", "r, line 1: 'a' is mounted outside the robot by more than its size"},
        {"scanner s at 0 0 0 beams 10.5\n", "r, line 1: a count of beams is a whole number, not '10.5'"},
        {"scanner s at 0 0 0 fov 0\n", "r, line 1: a field of view in degrees of 'fov' goes from above 0 to 360, not '0'"},
        {many_sensors, "r, line 65: more than 64 sensors"},
        {many_beams, "r, line 5: more than 4096 beams in all"},
        {"# nothing\n", "r: no robot described (the file is empty)"},
        {"lidar a at 0 0 0 sees\n", "r, line 1: 'sees' needs walls, arch or robots"},
        {"lidar a at 0 0 0 noise 0 noise 5\n", "r, line 1: a second 'noise' in 'lidar a'"},
        {"lidar a at 0 0 0 aim 30 0 aim 60 0\n", "r, line 1: a second 'aim' in 'lidar a'"},
        {"scanner s at 0 0 0 at 1 1 1\n", "r, line 1: a second 'at' in 'scanner s'"},
        {"scanner s at 0 0 0 sees walls beams 5 sees arch\n", "r, line 1: a second 'sees' in 'scanner s'"},
        {"motion skid\n", "r, line 1: unknown motion model 'skid' (design or single_track)"},
        {"ride 30\nmass 3\n", "r, line 2: 'mass' needs 'motion single_track'"},
        {"motion single_track\ndrive 4000\n", "r, line 2: 'drive' is the design's motion model's, not 'single_track''s"},
        {"motion single_track\nmass 0\n", "r, line 2: a mass in kg of 'mass' goes from above 0 to 100000, not '0'"},
        {"motion single_track\nsteer_limit 1.6 3\n",
         "r, line 2: an angle in rad of 'steer_limit' goes from above 0 to 1.4, not '1.6'"},
        {"motion single_track\nblend 1 0.5\n", "r, line 2: 'blend' needs its second speed at least its first"},
        {"motion single_track\ntires pacejka 1 1 1\n", "r, line 2: 'tires' needs a curvature factor E"},
        {"motion single_track\ntires slick\n",
         "r, line 2: 'tires' needs linear, or pacejka and B C D E for the front and the rear"},
        {"motion single_track\ntires linear extra\n", "r, line 2: unexpected 'extra' after 'tires'"},
        {"motion single_track\nmass 3\nmass 4\n", "r, line 3: a second 'mass' line (the first is line 2)"},
        {"odometry o spin\n", "r, line 1: unknown word 'spin' in 'odometry'"},
        {"odometry o\nodometry p\n", "r, line 2: a second odometry: a robot has one"},
        {"odometry o noise 0.1 0.1\n", "r, line 1: 'noise' needs a standard deviation of the velocity"},
        {"scanner s at 0 0 0 trace maybe\n", "r, line 1: 'trace' needs on, off or compact"},
        {"scanner s at 0 0 0 every 0\n", "r, line 1: a count of steps of 'every' goes from 1 to 100000, not '0'"},
        {"readings later\n", "r, line 1: 'readings' needs before_move or after_move"},
        // An inertia in g·m² read as kg·m²: stiffer than any step can integrate.
        {"ride 30\nmotion single_track\ninertia 0.0001\n",
         "r, line 2: the sliding model is too stiff to integrate in steps of up to 100 ms: at 0.5 m/s its slip and "
         "yaw rate settle at 107020 per second, at most 15000 (a larger 'inertia', softer tires or a higher first "
         "'blend' speed)"},
    };
    for (const auto& c : cases) {
        // A new description and message for each case, so nothing read from an earlier text can
        // affect the next.
        Srobot_description d;
        std::string error;
        EXPECT_FALSE(parse_robot_description(c.text, "r", d, error)) << c.text;
        EXPECT_EQ(error, c.message) << c.text;
    }
}

TEST(Robot_description, SlidingCarReadsItsModel)
{
    Srobot_description d;
    std::string error;
    ASSERT_TRUE(load_robot_description(robots_dir + "tenth.robot", d, error)) << error;
    EXPECT_EQ(d.motion_kind, "single_track");
    const Ssingle_track_constants& k = d.single_track;
    // The two arrays are matched by index, so a value added to one needs its partner at the same
    // place in the other. The comparison is exact: the file's decimals must read as the same
    // doubles as these literals.
    const double published[] = {3.74, 0.04712, 0.15875, 0.17145, 0.074, 4.718, 5.4562, 1.0489, 0.4189, 3.2, 9.51};
    const double read[] = {k.mass,          k.inertia,        k.front,    k.rear,      k.cg_height, k.cornering_front,
                           k.cornering_rear, k.friction,      k.steer_max, k.steer_rate, k.accel_max};
    for (size_t i = 0; i < std::size(published); ++i)
        EXPECT_EQ(read[i], published[i]) << i;
    // The stiffness checks below mean something just for Pacejka tires, hence the fatal check. For
    // small slip s, D·sin(C·atan(B·s)) is close to B·C·D·s, so that product is the curve's slope
    // at zero slip.
    ASSERT_TRUE(k.pacejka);
    // The tires' small-slip stiffness is the published one.
    EXPECT_NEAR(k.tire_front.b * k.tire_front.c * k.tire_front.d, k.cornering_front, 1e-3);
    EXPECT_NEAR(k.tire_rear.b * k.tire_rear.c * k.tire_rear.d, k.cornering_rear, 1e-3);
    EXPECT_EQ(d.scanners.size(), 1u);
}

TEST(Robot_description, DescribedConstantsDriveTheFormula)
{
    // Full throttle from rest for 20 ms: a = drive - rolling, as for the design's 6500.
    Crobot_animator design, custom;
    custom.motion.drive = 4000;
    custom.motion.rolling = 1000;
    // Both animators get the same command, so the difference in speed comes from the constants
    // alone: (4000 - 1000) mm/s² over 0.02 s gives 60 mm/s, against 6500 × 0.02 = 130 for the
    // defaults.
    for (Crobot_animator* a : {&design, &custom}) {
        a->throttle = 1;
        // The first call at 20 ms counts as a 20 ms step from time 0. The motion is kept in the
        // animator, so no scene node is needed.
        a->animateNode(nullptr, 20);
    }
    EXPECT_FLOAT_EQ(design.speed, 130);
    EXPECT_FLOAT_EQ(custom.speed, 60);
    // Turning: full steering at 6500 mm/s turns on 350 + 0.2 v by default.
    Crobot_animator turn;
    turn.motion.turn_radius = 700;
    turn.speed = 6500;
    turn.steering = 1;
    turn.throttle = 1;
    // At time 0 no time passes, but the yaw rate is still worked out. Speed over yaw rate is the
    // radius: 700 + 0.2 × 6500 = 2000 mm, so about 3.25 rad/s.
    turn.animateNode(nullptr, 0);
    EXPECT_NEAR(turn.speed / turn.yaw_rate, 700 + 0.2 * turn.speed, 0.5);
}

// Builds an archive with the real tool and starts from it, then gives one faulty description to
// both the tool and the simulator, which must each refuse it.
TEST(Robot_description, ArchiveCarriesTheRobotAndARefusedOneStopsStartUp)
{
    test_support::Scratch_dir dir;
    const std::string archive = dir.file("small.pk3");
    const std::string command = std::string("'" ZURIDO_MAKE_ARCHIVE "' --robot '") + robots_dir + "small.robot' --output '" +
                                archive + "' > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // No robot file is passed here, so the description can come just from the archive. The drive
    // of 11000 checked below differs from the built-in one and shows that it was used.
    Null_app small(archive);
    ASSERT_TRUE(small.started()) << small.init_output();
    EXPECT_FALSE(small.app().robot.description().design);
    EXPECT_FLOAT_EQ(small.app().robot.robot_animator->motion.drive, 11000);
    // A description that does not parse is refused by the tool, and by the simulator.
    const std::string bad = dir.file("bad.robot");
    std::FILE* f = std::fopen(bad.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("chassis 230 36 90\nwings 2\n", f);
    // Closing writes out the buffered text; the tool and the simulator below open the file by its
    // path and would otherwise find it empty or cut short.
    std::fclose(f);
    const std::string refused = std::string("'" ZURIDO_MAKE_ARCHIVE "' --robot '") + bad + "' --output '" +
                                dir.file("bad.pk3") + "' 2> /dev/null";
    EXPECT_NE(std::system(refused.c_str()), 0);
    // The archive is the usual good one, so the failed start is due to the description. The
    // message is searched for within the output, which may hold other lines too.
    Null_app refusing(test_support::built_archive(), nullptr, bad);
    EXPECT_FALSE(refusing.started());
    EXPECT_NE(refusing.init_output().find("Robot description refused: " + bad + ", line 2: unknown word 'wings'"),
              std::string::npos)
        << refusing.init_output();
}

// The scan's readings from where `node` stands against the engine's ray query beam by beam:
// the same misses, and hits within a hundredth of a millimetre. Returns the hits.
int expect_engine_readings(Cscan_animator& scan, scene::ISceneNode* node, const std::string& where)
{
    std::vector<f32> fast, exact;
    // The last argument picks the method: false takes the scan's own fast way, true the engine's
    // query. Both measure from the node's absolute transformation, so callers update it after
    // moving the node.
    scan.measure_geometry(node, fast, false);
    scan.measure_geometry(node, exact, true);
    EXPECT_EQ(fast.size(), exact.size()) << where;
    int hits = 0;
    // The size check above does not stop the function, so the loop keeps to the shorter list and
    // cannot read past either end.
    for (size_t i = 0; i < std::min(fast.size(), exact.size()); ++i) {
        // FLT_MAX marks a beam that hit nothing. If one method misses, the other must miss too, so
        // the values are compared exactly here and the tolerance is left to real distances.
        if (exact[i] == FLT_MAX || fast[i] == FLT_MAX) {
            EXPECT_EQ(fast[i], exact[i]) << where << ", beam " << i;
            continue;
        }
        ++hits;
        EXPECT_NEAR(fast[i], exact[i], 0.01f) << where << ", beam " << i;
    }
    return hits;
}

TEST(Scanner, EveryBeamEqualsTheEnginesRayQuery)
{
    Null_app sim(test_support::built_archive(), nullptr, robots_dir + "scanner.robot");
    ASSERT_TRUE(sim.started()) << sim.init_output();
    Capp& app = sim.app();
    ASSERT_EQ(app.robot.scanners.size(), 1u);
    Cscan_animator& scan = *app.robot.scanners[0];
    scene::ISceneNode* node = app.robot.scanner_nodes[0];
    // A fixed seed repeats the same poses from run to run, so a pose named in a failure can be
    // found again.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> along(-1, 1), heading(0, 360);
    int hits = 0;
    for (int pose = 0; pose < 12; ++pose) {
        // Random places about the start, facing anywhere.
        const core::vector3df at(8600 + 3000 * along(random), app.robot.start.position.Y, -5000 + 600 * along(random));
        // The half turn about z belongs to every pose of the robot: in its own frame up is -y, and
        // without the turn it would stand on its head.
        app.robot.set_pose(at, core::vector3df(0, heading(random), 180));
        // The robot goes first: the scanner node's absolute position is built from its parent's,
        // and in the other order it would be measured from the previous pose.
        app.robot.robot_node->updateAbsolutePosition();
        node->updateAbsolutePosition();
        hits += expect_engine_readings(scan, node, "pose " + std::to_string(pose));
    }
    // Two methods that both miss everything would agree as well, so a good share of the beams has
    // to hit something for the comparison to count.
    EXPECT_GT(hits, 5000);
}

// Walls of many small blocks, as finely meshed tracks are made: arcs of tiny blocks, a line of
// touching blocks on one axis (faces that join into one), a block given twice and a lone face.
// Whatever is joined or dropped to speed the scan up, every beam still reads what the engine's
// query does, from between the walls, from outside them and from inside a block.
TEST(Scanner, FinelySplitWallsReadAsTheEnginesQuery)
{
    Wall_scene walls;
    scene::ISceneManager* smgr = walls.smgr();
    auto triangle = [&](const core::vector3df& a, const core::vector3df& b, const core::vector3df& c) { walls.triangle(a, b, c); };
    auto block = [&](const core::vector2df (&q)[4]) { walls.block(q); };
    const double pi = 3.14159265358979323846;
    // Two closed rings of 2000 blocks, each 60 mm thick. A block is about 6 mm long on the inner
    // ring and 10 mm on the outer one.
    for (const double radius : {2000.0, 3200.0}) {
        const int n = 2000;
        for (int i = 0; i < n; ++i) {
            // The end angle of block i is the same expression as the start angle of block i + 1,
            // so neighbours share their corners exactly. The closing seam is the exception, where
            // 2π meets 0.
            const double a0 = 2 * pi * i / n, a1 = 2 * pi * (i + 1) / n;
            auto at = [](double r, double a) {
                return core::vector2df(static_cast<f32>(r * std::cos(a)), static_cast<f32>(r * std::sin(a)));
            };
            const core::vector2df q[4] = {at(radius, a0), at(radius, a1), at(radius + 60, a1), at(radius + 60, a0)};
            block(q);
        }
    }
    // A straight wall from z = -300 to 300 in steps of 6, standing between the rings. Whole-number
    // coordinates are exact in floats, so neighbouring faces coincide without a gap.
    for (int i = 0; i < 100; ++i) {
        const f32 z0 = -300.0f + 6 * i, z1 = z0 + 6;
        const core::vector2df q[4] = {{2400, z0}, {2460, z0}, {2460, z1}, {2400, z1}};
        block(q);
    }
    const core::vector2df twice[4] = {{-2600, -100}, {-2500, -100}, {-2500, 100}, {-2600, 100}};
    block(twice);
    block(twice);
    // Two triangles forming one upright rectangle with no thickness and nothing behind it, so it
    // cannot be treated as a side of a block.
    triangle(core::vector3df(0, 0, 2600), core::vector3df(200, 0, 2700), core::vector3df(200, 100, 2700));
    triangle(core::vector3df(0, 0, 2600), core::vector3df(200, 100, 2700), core::vector3df(0, 100, 2600));
    walls.place();

    for (const int beams : {1081, 720}) {
        Sscanner_description d;
        d.beams = beams;
        // Covers both a scanner with a blind sector behind it and one that looks all the way
        // round.
        d.fov = beams == 720 ? 360 : 270;
        Cscan_animator scan(smgr->getSceneCollisionManager(), d);
        scene::ISceneNode* node = smgr->addEmptySceneNode();
        std::mt19937 random(11);
        // The inner ring ends at 2060 and the outer one begins at 3200, so these radii keep every
        // pose between the two.
        std::uniform_real_distribution<double> radius(2200, 2950), angle(0, 2 * pi), heading(0, 360);
        int hits = 0;
        for (int pose = 0; pose < 16; ++pose) {
            const double r = radius(random), a = angle(random);
            node->setPosition(core::vector3df(static_cast<f32>(r * std::cos(a)), 15, static_cast<f32>(r * std::sin(a))));
            node->setRotation(core::vector3df(0, static_cast<f32>(heading(random)), 0));
            node->updateAbsolutePosition();
            hits += expect_engine_readings(scan, node, std::to_string(beams) + " beams, pose " + std::to_string(pose));
        }
        // Of the 16 poses' beams more than 15 sixteenths must hit: for 720 beams that is over
        // 10800 of 11520.
        EXPECT_GT(hits, beams * 15);
        // Inside blocks (by the face between two, too), a hair inside a block's outer face, and
        // out in the open inside and around the rings: from inside, the faces between blocks show.
        const double between = 2 * pi * 17 / 2000;
        const core::vector2df places[] = {
            {2030 * std::cos(0.1f), 2030 * std::sin(0.1f)},
            {static_cast<f32>(3230 * std::cos(between + 0.0003)), static_cast<f32>(3230 * std::sin(between + 0.0003))},
            {static_cast<f32>(2000.005 * std::cos(between + 0.001)), static_cast<f32>(2000.005 * std::sin(between + 0.001))},
            {2430, 1},
            {2430, -297},
            {2460, 0},
            {-2550, 0},
            {500, -300},
            {3600, 200},
            {0, -3500}};
        int place = 0;
        // These places take in the middle of a block, a joint on the straight wall's face at
        // (2460, 0), the doubled block and open ground. The hits are not counted, since no minimum
        // is expected here; the agreement of each beam is what is tested.
        for (const core::vector2df& at : places) {
            node->setPosition(core::vector3df(at.X, 15, at.Y));
            node->setRotation(core::vector3df(0, static_cast<f32>(heading(random)), 0));
            node->updateAbsolutePosition();
            expect_engine_readings(scan, node, std::to_string(beams) + " beams, place " + std::to_string(place++));
        }
    }
}

// Blocks a mesh may hold: touching in a row (some made inside out), overlapping at random
// angles, sharing a face with a block turned the other way, a sheet with both sides, each
// scanned from random places in and around them (many inside a block, some on a face).
TEST(Scanner, BlocksOfEveryKindReadAsTheEnginesQuery)
{
    Wall_scene walls;
    std::mt19937 random(5);
    std::uniform_real_distribution<float> unit(0, 1);
    auto box = [](f32 x0, f32 z0, f32 x1, f32 z1) {
        return std::array<core::vector2df, 4>{core::vector2df(x0, z0), core::vector2df(x1, z0), core::vector2df(x1, z1),
                                              core::vector2df(x0, z1)};
    };
    // Copies the corners into a plain array, the form the wall helper takes, so that blocks can be
    // passed as values from `box` or a braced list.
    auto add = [&](const std::array<core::vector2df, 4>& q, bool inside_out) {
        const core::vector2df c[4] = {q[0], q[1], q[2], q[3]};
        walls.block(c, inside_out);
    };
    f32 x = -1500;
    // Each block begins at the x where the last one ended, so the faces meet exactly despite the
    // random widths. Blocks 3, 10, 17 and 24 are made inside out, which leaves joints between
    // opposite windings.
    for (int i = 0; i < 30; ++i) {
        const f32 w = 20 + 80 * unit(random);
        add(box(x, 400, x + w, 460), i % 7 == 3);
        x += w;
    }
    for (int i = 0; i < 20; ++i) {
        const f32 cx = -1500 + 3000 * unit(random), cz = -1200 + 1200 * unit(random), a = 6.2832f * unit(random);
        const f32 hl = 30 + 200 * unit(random), hw = 10 + 40 * unit(random);
        // `u` and `v` are perpendicular unit vectors, so the four corners below make a true
        // rectangle turned by `a`, 60 to 460 mm long and 20 to 100 mm wide.
        const core::vector2df u(std::cos(a), std::sin(a)), v(-std::sin(a), std::cos(a)), c(cx, cz);
        add({c - u * hl - v * hw, c + u * hl - v * hw, c + u * hl + v * hw, c - u * hl + v * hw}, unit(random) < 0.3f);
    }
    add(box(800, 700, 900, 800), false);
    // Shares the face at x = 900 with the block before it but is wound the other way, so the two
    // copies of that face do not oppose each other as they do between ordinary neighbours.
    add(box(900, 700, 1000, 800), true);
    walls.triangle(core::vector3df(-500, 0, 900), core::vector3df(-300, 0, 900), core::vector3df(-300, 100, 900));
    walls.triangle(core::vector3df(-500, 0, 900), core::vector3df(-300, 100, 900), core::vector3df(-500, 100, 900));
    // The same two triangles again with their last two corners swapped. This reverses the winding,
    // so the sheet has a face towards each side in one plane.
    walls.triangle(core::vector3df(-500, 0, 900), core::vector3df(-300, 100, 900), core::vector3df(-300, 0, 900));
    walls.triangle(core::vector3df(-500, 0, 900), core::vector3df(-500, 100, 900), core::vector3df(-300, 100, 900));
    walls.place();

    Sscanner_description d;
    d.beams = 720;
    d.fov = 360;
    Cscan_animator scan(walls.smgr()->getSceneCollisionManager(), d);
    scene::ISceneNode* node = walls.smgr()->addEmptySceneNode();
    // The fixed places come first: inside the first block of the row (at least 20 mm wide, so 10
    // mm in is inside), on the shared face at x = 900, inside each block beside it, and on the
    // two-sided sheet.
    std::vector<core::vector2df> places = {{-1500 + 10, 430}, {900, 750}, {850, 750}, {950, 750}, {-400, 900}};
    for (int i = 0; i < 40; ++i)
        places.emplace_back(-1600 + 3200 * unit(random), -1300 + 1900 * unit(random));
    int hits = 0, place = 0;
    for (const core::vector2df& at : places) {
        node->setPosition(core::vector3df(at.X, 15, at.Y));
        node->setRotation(core::vector3df(0, 360 * unit(random), 0));
        node->updateAbsolutePosition();
        hits += expect_engine_readings(scan, node, "place " + std::to_string(place++));
    }
    // There are 45 places with 720 beams each, 32400 in all; more than 14400 of them must hit, so
    // agreement on misses alone cannot pass the test.
    EXPECT_GT(hits, 720 * 20);
}

TEST(Scanner, ScannerCarLapsAndCarriesItsScan)
{
    test_support::Scratch_dir dir;
    Srun_options o = test_support::run_options_in(dir, "scan");
    o.robot = robots_dir + "scanner.robot";
    o.laps = 2;
    std::string out;
    // Fatal with the run's output as the message, because the summary and the trace read below are
    // there just if the run went through.
    ASSERT_EQ(test_support::run_in_process(o, &out), 0) << out;
    const nlohmann::json s = nlohmann::json::parse(test_support::read_file(o.summary));
    EXPECT_EQ(s["laps"], 2);
    EXPECT_EQ(s["wall_contact"]["steps"], 0);
    const std::string trace = test_support::read_file(o.trace);
    const std::string header = trace.substr(0, trace.find('\n'));
    // The text compared is ten characters long with its comma, so it must be the whole last column
    // name and not the tail of a longer one.
    EXPECT_EQ(header.substr(header.size() - 10), ",scan_scan");
    // Second line: its last column holds 1081 distances.
    const size_t second = trace.find('\n') + 1;
    const std::string line = trace.substr(second, trace.find('\n', second) - second);
    // The readings share one column and are parted by spaces, so the text after the last comma is
    // the whole scan.
    const std::string scan = line.substr(line.rfind(',') + 1);
    // Counts the gaps between the readings: 1081 distances have 1080 spaces, with none before the
    // first or after the last.
    EXPECT_EQ(std::count(scan.begin(), scan.end(), ' '), 1080);
}

TEST(Scanner, RobotTheBuiltInAutopilotCannotDriveIsRefused)
{
    test_support::Scratch_dir dir;
    const std::string path = dir.file("blind.robot");
    {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_TRUE(f);
        // A well-formed description with a single forward lidar. The file itself can be read; what
        // is refused is driving this robot with the built-in autopilot.
        std::fputs("lidar front at 100 0 0\n", f);
        std::fclose(f);
    }
    Srun_options o = test_support::run_options_in(dir, "blind");
    o.robot = path;
    std::string out;
    // The run must end with the value 2, not merely fail, and the output must give the reason.
    EXPECT_EQ(test_support::run_in_process(o, &out), 2);
    EXPECT_NE(out.find("the built-in autopilot cannot drive it"), std::string::npos) << out;
}

} // namespace

// The on-board camera rides near the front of any robot, just above its chassis; on the
// design's robot where it always was.
TEST(Robot_description, OnBoardCameraSitsOnTheRobot)
{
    // The empty name stands for no robot file, which gives the built-in design; the design file
    // must lead to the same camera place.
    for (const char* robot : {"", "design.robot", "scanner.robot", "small.robot"}) {
        Null_app n(test_support::built_archive(), nullptr, *robot ? robots_dir + robot : "");
        ASSERT_TRUE(n.started()) << robot;
        const Srobot_description& d = n.app().robot.description();
        const Con_board_camera_animator& c = *n.app().onboard_camera_animator;
        if (d.design) {
            EXPECT_EQ(c.ahead, 100) << robot;
            EXPECT_EQ(c.above, 100) << robot;
        }
        // Both offsets are measured from the robot's centre, so half the length is its front end
        // and half the height its top: the camera stays behind the one and above the other.
        EXPECT_LT(c.ahead, d.length / 2) << robot;
        EXPECT_GT(c.above, d.height / 2) << robot;
    }
}

// A single beam points where its aim says in the robot's own frame: tilted about its own
// sideways axis whatever its yaw, so a beam turned to the side and up passes over a wall.
TEST(Robot_description, BeamsPointAlongTheirAim)
{
    const struct {
        double yaw, pitch;
    } aims[] = {{0, 0}, {0, 60}, {45, 0}, {90, 60}, {127, -1}, {-90, -3}, {30, 20}, {-170, 45}, {90, -90}};
    std::string text;
    // The index in each name keeps the sensors distinct, as a repeated name is refused, and the
    // order of the lines lets `beam_nodes[i]` be matched with `aims[i]` below.
    for (size_t i = 0; i < std::size(aims); ++i)
        text += "lidar b" + std::to_string(i) + " at 0 0 10 aim " + std::to_string(aims[i].yaw) + " " +
                std::to_string(aims[i].pitch) + "\n";
    // The callback writes the description into the scratch directory, and the robot is then named
    // by its file name there.
    Null_app n(
        test_support::built_archive(), [&](const test_support::Scratch_dir& dir) { test_support::write_file(dir.file("aims.robot"), text); },
        "aims.robot");
    ASSERT_TRUE(n.started()) << n.init_output();
    Crobot& r = n.app().robot;
    core::matrix4 to_robot;
    // The inverse takes world directions back to the robot's frame, so the expected values do not
    // depend on where it starts or which way it faces.
    ASSERT_TRUE(r.robot_node->getAbsoluteTransformation().getInverse(to_robot));
    for (size_t i = 0; i < std::size(aims); ++i) {
        const core::line3df beam = lidar_beam(r.beam_nodes[i], 6000);
        // The beam was asked for with a length of 6000, so this gives a unit vector if the length
        // is right as well.
        core::vector3df d = (beam.end - beam.start) / 6000;
        // Applies the rotation without the translation, as a direction needs.
        to_robot.rotateVect(d);
        // The robot's frame: +x forward, +z right, -y up.
        const double y = aims[i].yaw * core::DEGTORAD64, p = aims[i].pitch * core::DEGTORAD64;
        SCOPED_TRACE("aim " + std::to_string(aims[i].yaw) + " " + std::to_string(aims[i].pitch));
        // Positive yaw turns to the right and positive pitch upwards: yaw 90 with pitch 60 gives 0
        // forward, 0.5 to the right and 0.866 up. At pitch -90 the beam points straight down
        // whatever the yaw.
        EXPECT_NEAR(d.X, std::cos(p) * std::cos(y), 1e-5);
        EXPECT_NEAR(d.Z, std::cos(p) * std::sin(y), 1e-5);
        EXPECT_NEAR(-d.Y, std::sin(p), 1e-5);
    }
}
