// Cost of the four lidars' measurements per frame against border meshes of growing size,
// with our hierarchy selector and, as the baseline in the same run, the engine's plain one.
#include "sim/lidar_animator.h"
#include "sim/scan_animator.h"
#include "sim/wall_contact.h"
#include "track_model.h"
#include "take_turns.h"
#include "world/bvh_selector.h"

#include <benchmark/benchmark.h>
#include <irrlicht.h>

#include <cmath>
#include <map>
#include <memory>

using namespace irr;

namespace {

// The shipped circuit's walls, sampled finely enough to hold about `triangles` triangles.
scene::SMesh* border_mesh(u32 triangles)
{
    const double length = zurido_assets::make_circuit().length;
    const double step = length / (triangles / 24.0);
    const zurido_assets::Track_meshes m = zurido_assets::build_track_meshes(zurido_assets::make_circuit(step));
    scene::SMesh* mesh = new scene::SMesh();
    scene::SMeshBuffer* buf = nullptr;
    for (const zurido_assets::Stl_triangle& t : m.border) {
        if (!buf || buf->Vertices.size() + 3 > 65535) {
            buf = new scene::SMeshBuffer();
            mesh->addMeshBuffer(buf);
            buf->drop();
        }
        // As the loader stores them: vertex 2, 1, 3 with z negated.
        for (const zurido_assets::Stl_vec3* v : {&t.v2, &t.v1, &t.v3}) {
            video::S3DVertex vertex;
            vertex.Pos.set(v->x, v->y, -v->z);
            buf->Indices.push_back(static_cast<u16>(buf->Vertices.size()));
            buf->Vertices.push_back(vertex);
        }
    }
    for (u32 i = 0; i < mesh->getMeshBufferCount(); ++i)
        mesh->getMeshBuffer(i)->recalculateBoundingBox();
    mesh->recalculateBoundingBox();
    return mesh;
}

// A null device whose scene holds the border of about `triangles` triangles, placed as the
// track places it, with our hierarchy selector or the engine's plain one.
struct Border_scene {
    Border_scene(u32 triangles, bool hierarchy)
    {
        SIrrlichtCreationParameters p;
        p.DriverType = video::EDT_NULL;
        p.LoggingLevel = ELL_NONE;
        device = createDeviceEx(p);
        smgr = device->getSceneManager();
        mesh = border_mesh(triangles);
        scene::IMeshSceneNode* border = smgr->addMeshSceneNode(mesh, 0, 1, core::vector3df(0, 10, 0));
        border->updateAbsolutePosition();
        sel = hierarchy ? new CBVHTriangleSelector(mesh, border) : smgr->createTriangleSelector(mesh, border);
        border->setTriangleSelector(sel);
    }
    ~Border_scene()
    {
        sel->drop();
        mesh->drop();
        device->drop();
    }
    IrrlichtDevice* device;
    scene::ISceneManager* smgr;
    scene::SMesh* mesh;
    scene::ITriangleSelector* sel;
};

void four_lidars(benchmark::State& state, bool hierarchy)
{
    Border_scene scene_(static_cast<u32>(state.range(0)), hierarchy);
    scene::ISceneManager* smgr = scene_.smgr;

    // The robot's four sensors at the start pose, as the assembly mounts them.
    scene::ISceneNode* robot = smgr->addEmptySceneNode();
    robot->setPosition(core::vector3df(8600, 25, -5000));
    robot->setRotation(core::vector3df(0, 0, 180));
    const core::vector3df mounts[4][2] = {{{0, 45, 0}, {160, -10, 50}},
                                          {{0, -45, 0}, {160, -10, -50}},
                                          {{0, 0, 0}, {160, -10, 0}},
                                          {{90, 0, -60}, {-90, -36, 0}}};
    std::vector<scene::ISceneNode*> nodes;
    std::vector<Clidar_animator*> lidars;
    for (int i = 0; i < 4; ++i) {
        scene::ISceneNode* n = smgr->addEmptySceneNode(robot);
        n->setRotation(mounts[i][0]);
        n->setPosition(mounts[i][1]);
        nodes.push_back(n);
        lidars.push_back(new Clidar_animator(smgr->getSceneCollisionManager(), i == 3 ? 2 : 1));
    }
    robot->updateAbsolutePosition();
    for (scene::ISceneNode* n : nodes)
        n->updateAbsolutePosition();

    f32 sum = 0;
    for (auto _ : state) {
        for (int i = 0; i < 4; ++i) {
            lidars[i]->animateNode(nodes[i], 0);
            sum += lidars[i]->distance;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.counters["triangles"] = static_cast<double>(scene_.sel->getTriangleCount());
    for (Clidar_animator* l : lidars)
        l->drop();
}

// A robot-sized set of boxes (chassis and four wheels as the assembly places them) driving along
// the centre line, 500 mm toward the left wall, over a border of about `triangles` triangles.
struct Wall_walk {
    explicit Wall_walk(u32 triangles) : scene_(triangles, true)
    {
        scene::ISceneManager* smgr = scene_.smgr;
        scene::IMesh* chassis = smgr->getGeometryCreator()->createCubeMesh(core::vector3df(230, 36, 90));
        scene::IMesh* wheel = smgr->getGeometryCreator()->createCubeMesh(core::vector3df(48, 48, 40));
        robot = smgr->addMeshSceneNode(chassis);
        walls = std::make_unique<Cwall_contact>(static_cast<const CBVHTriangleSelector*>(scene_.sel));
        walls->add_part(robot);
        for (const core::vector3df& at : {core::vector3df(-100, 0, -70), core::vector3df(-100, 0, 70),
                                         core::vector3df(100, 0, -70), core::vector3df(100, 0, 70)})
            walls->add_part(smgr->addMeshSceneNode(wheel, robot, -1, at));
        chassis->drop();
        wheel->drop();
        const zurido_assets::Track_layout layout = zurido_assets::make_circuit(50);
        for (size_t i = 0; i + 1 < layout.centre.size(); ++i) {
            const zurido_assets::Vec2 a = layout.centre[i], b = layout.centre[i + 1], n = layout.left_normal[i];
            const f32 heading = static_cast<f32>(std::atan2(-(b.z - a.z), -(b.x - a.x)) * core::RADTODEG64);
            poses.push_back({core::vector3df(static_cast<f32>(a.x + 500 * n.x), 25, static_cast<f32>(a.z + 500 * n.z)), heading});
        }
        // The first measurement lays the distance field, as the first step of a run does: part
        // of start-up, not of a step.
        robot->updateAbsolutePosition();
        walls->measure();
    }
    /// Measures at the next pose.
    f32 next()
    {
        robot->setPosition(poses[at].first);
        robot->setRotation(core::vector3df(0, poses[at].second, 180));
        at = (at + 1) % poses.size();
        robot->updateAbsolutePosition();
        for (scene::ISceneNode* wheel_node : robot->getChildren())
            wheel_node->updateAbsolutePosition();
        return walls->measure().clearance;
    }
    Border_scene scene_;
    scene::IMeshSceneNode* robot;
    std::unique_ptr<Cwall_contact> walls;
    std::vector<std::pair<core::vector3df, f32>> poses;
    size_t at = 0;
};

// Wall contact near a wall: its cost follows the triangles near the robot, not the size of the
// border.
void BM_wall_contact(benchmark::State& state)
{
    Wall_walk walk(static_cast<u32>(state.range(0)));
    f32 sum = 0;
    for (auto _ : state)
        sum += walk.next();
    benchmark::DoNotOptimize(sum);
    state.counters["triangles"] = static_cast<double>(walk.scene_.sel->getTriangleCount());
}

// A planar scan of 1081 beams over 270 degrees, 10 m, from the design's front lidar's mount at the
// start pose, as the scanner car carries it.
struct Scan_at_start {
    explicit Scan_at_start(u32 triangles) : scene_(triangles, true)
    {
        scene::ISceneManager* smgr = scene_.smgr;
        scene::ISceneNode* robot = smgr->addEmptySceneNode();
        robot->setPosition(core::vector3df(8600, 25, -5000));
        robot->setRotation(core::vector3df(0, 0, 180));
        node = smgr->addEmptySceneNode(robot);
        node->setPosition(core::vector3df(160, -10, 0));
        robot->updateAbsolutePosition();
        node->updateAbsolutePosition();
        scan = std::make_unique<Cscan_animator>(smgr->getSceneCollisionManager(), Sscanner_description());
        // The first scan cuts the walls at the scanner's height, as the first step of a run
        // does: part of start-up, not of a scan.
        scan->animateNode(node, 0);
    }
    f32 next()
    {
        scan->animateNode(node, 0);
        return scan->distances[540];
    }
    Border_scene scene_;
    scene::ISceneNode* node;
    std::unique_ptr<Cscan_animator> scan;
};

void BM_scan_1081(benchmark::State& state)
{
    Scan_at_start scan(static_cast<u32>(state.range(0)));
    f32 sum = 0;
    for (auto _ : state)
        sum += scan.next();
    benchmark::DoNotOptimize(sum);
    state.counters["triangles"] = static_cast<double>(scan.scene_.sel->getTriangleCount());
}

// The growth from 10k to 1M triangles alone, robust to a load that comes and goes: measurements
// on the two borders take turns in blocks (`x_10k`: the 1M border's cost over the 10k one's).
template <class Walk>
void over_10k(benchmark::State& state, int block)
{
    Walk small(10000), large(1000000);
    f32 sum = 0;
    const auto [large_ns, small_ns] = take_turns(
        state, block, [&] { sum += large.next(); }, block, [&] { sum += small.next(); });
    benchmark::DoNotOptimize(sum);
    state.counters["us_10k"] = small_ns / 1000;
    state.counters["us_1M"] = large_ns / 1000;
    state.counters["x_10k"] = large_ns / small_ns;
}

void BM_wall_contact_1M_over_10k(benchmark::State& state) { over_10k<Wall_walk>(state, 500); }
void BM_scan_1M_over_10k(benchmark::State& state) { over_10k<Scan_at_start>(state, 100); }

void BM_four_lidars_hierarchy(benchmark::State& state) { four_lidars(state, true); }
void BM_four_lidars_plain(benchmark::State& state) { four_lidars(state, false); }

BENCHMARK(BM_four_lidars_hierarchy)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_scan_1081)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_wall_contact)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_wall_contact_1M_over_10k)->MinTime(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_scan_1M_over_10k)->MinTime(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_four_lidars_plain)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
