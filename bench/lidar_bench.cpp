// Cost of the four lidars' measurements per frame against border meshes of growing size,
// with our hierarchy selector and, as the baseline in the same run, the engine's plain one.
#include "sim/lidar_animator.h"
#include "sim/scan_animator.h"
#include "sim/wall_contact.h"
#include "track_model.h"
#include "world/bvh_selector.h"

#include <benchmark/benchmark.h>
#include <irrlicht.h>

#include <cmath>
#include <map>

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

// Wall contact of a robot-sized set of boxes driving along the centre line near a wall: its cost
// follows the triangles near the robot, not the size of the border.
void BM_wall_contact(benchmark::State& state)
{
    Border_scene scene_(static_cast<u32>(state.range(0)), true);
    scene::ISceneManager* smgr = scene_.smgr;
    const CBVHTriangleSelector* sel = static_cast<const CBVHTriangleSelector*>(scene_.sel);

    // Chassis and four wheels as the assembly places them.
    scene::IMesh* chassis = smgr->getGeometryCreator()->createCubeMesh(core::vector3df(230, 36, 90));
    scene::IMesh* wheel = smgr->getGeometryCreator()->createCubeMesh(core::vector3df(48, 48, 40));
    scene::IMeshSceneNode* robot = smgr->addMeshSceneNode(chassis);
    Cwall_contact walls(sel);
    walls.add_part(robot);
    for (const core::vector3df& at : {core::vector3df(-100, 0, -70), core::vector3df(-100, 0, 70),
                                     core::vector3df(100, 0, -70), core::vector3df(100, 0, 70)})
        walls.add_part(smgr->addMeshSceneNode(wheel, robot, -1, at));
    chassis->drop();
    wheel->drop();

    // Poses along the centre line, shifted 500 mm toward the left wall.
    const zurido_assets::Track_layout layout = zurido_assets::make_circuit(50);
    std::vector<std::pair<core::vector3df, f32>> poses;
    for (size_t i = 0; i + 1 < layout.centre.size(); ++i) {
        const zurido_assets::Vec2 a = layout.centre[i], b = layout.centre[i + 1], n = layout.left_normal[i];
        const f32 heading = static_cast<f32>(std::atan2(-(b.z - a.z), -(b.x - a.x)) * core::RADTODEG64);
        poses.push_back({core::vector3df(static_cast<f32>(a.x + 500 * n.x), 25, static_cast<f32>(a.z + 500 * n.z)), heading});
    }
    size_t at = 0;
    f32 sum = 0;
    // The first measurement lays the distance field, as the first step of a run does: part of
    // start-up, not of a step.
    robot->updateAbsolutePosition();
    walls.measure();
    for (auto _ : state) {
        robot->setPosition(poses[at].first);
        robot->setRotation(core::vector3df(0, poses[at].second, 180));
        at = (at + 1) % poses.size();
        robot->updateAbsolutePosition();
        for (scene::ISceneNode* wheel_node : robot->getChildren())
            wheel_node->updateAbsolutePosition();
        sum += walls.measure().clearance;
    }
    benchmark::DoNotOptimize(sum);
    state.counters["triangles"] = static_cast<double>(sel->getTriangleCount());
}

// A planar scan of 1081 beams over 270 degrees, 10 m, from the design's front lidar's mount at the
// start pose, as the scanner car carries it.
void BM_scan_1081(benchmark::State& state)
{
    Border_scene scene_(static_cast<u32>(state.range(0)), true);
    scene::ISceneManager* smgr = scene_.smgr;
    scene::ISceneNode* robot = smgr->addEmptySceneNode();
    robot->setPosition(core::vector3df(8600, 25, -5000));
    robot->setRotation(core::vector3df(0, 0, 180));
    scene::ISceneNode* node = smgr->addEmptySceneNode(robot);
    node->setPosition(core::vector3df(160, -10, 0));
    robot->updateAbsolutePosition();
    node->updateAbsolutePosition();
    Sscanner_description d;
    Cscan_animator scan(smgr->getSceneCollisionManager(), d);
    // The first scan cuts the walls at the scanner's height, as the first step of a run does:
    // part of start-up, not of a scan.
    scan.animateNode(node, 0);
    f32 sum = 0;
    for (auto _ : state) {
        scan.animateNode(node, 0);
        sum += scan.distances[540];
    }
    benchmark::DoNotOptimize(sum);
    state.counters["triangles"] = static_cast<double>(scene_.sel->getTriangleCount());
}

void BM_four_lidars_hierarchy(benchmark::State& state) { four_lidars(state, true); }
void BM_four_lidars_plain(benchmark::State& state) { four_lidars(state, false); }

BENCHMARK(BM_four_lidars_hierarchy)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_scan_1081)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_wall_contact)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_four_lidars_plain)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
