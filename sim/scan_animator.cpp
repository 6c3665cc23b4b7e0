/*
 * Makes the planar scanner a kind of sensor and measures its beams. Functions gathered in one
 * table read a scanner's line, describe it to the rest of the program, and build one node with one
 * animator for each scanner. In a step that scans, the animator finds the nearest world geometry
 * per beam, shortens that by other robots and obstacles, and then adds noise. World distances can
 * be computed ahead or reused, as long as the scanner's placement is bit for bit the same. FLT_MAX
 * marks a beam without a hit until the last stage, where it becomes 0.
 */
#include "sim/scan_animator.h"

#include "base/trace_format.h"
#include "sim/plane_geometry.h"
#include "sim/robot.h"
#include "sim/obstacle_shapes.h"
#include "sim/robot_shapes.h"
#include "world/bvh_selector.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

using namespace irr;

namespace {

constexpr double pi = 3.14159265358979323846;

} // namespace

// The size is the count of beams, so a scanner takes as many readings as it has beams.
static void described_scanners(const Srobot_description& robot, std::vector<Sdescribed_sensor>& out)
{
    for (const Sscanner_description& s : robot.scanners)
        out.push_back({&scanner_kind, s.name, static_cast<std::size_t>(s.beams), s.noise});
}

// The step is the difference of the first two beams, so it agrees with beam_yaw for a full turn
// too. The default scanner reports -135 and 0.25; a single beam has no second one to compare with
// and reports 0.
static void hello_scanners(const Srobot_description& robot, nlohmann::json& list)
{
    for (const Sscanner_description& sc : robot.scanners)
        list.push_back({{"name", sc.name},   {"forward_mm", sc.forward}, {"right_mm", sc.right},
                        {"up_mm", sc.up},     {"yaw_deg", sc.yaw},        {"fov_deg", sc.fov},
                        {"beams", sc.beams},  {"first_beam_yaw_deg", sc.beam_yaw(0)},
                        {"beam_step_deg", sc.beams > 1 ? sc.beam_yaw(1) - sc.beam_yaw(0) : 0.0},
                        {"range_mm", sc.range}, {"noise_mm", sc.noise}, {"sees", sees_names(sc.sees)}});
}

// Options left out keep the struct's defaults. `at` and `trace` do not arrive here, since next()
// handles them, and the robot is changed only once the whole line has been accepted.
static bool read_scanner(Csensor_line& line, Srobot_description& robot)
{
    Sscanner_description sc;
    sc.name = line.name();
    sc.line = line.line();
    std::string word;
    while (line.next(word)) {
        bool ok = true;
        if (word == "aim")
            ok = line.number(word, "a yaw in degrees", -360, 360, false, sc.yaw);
        else if (word == "range")
            ok = line.number(word, "a range in mm", 0, robot_limits::range, true, sc.range);
        else if (word == "noise")
            ok = line.number(word, "a deviation in mm", 0, 10000, false, sc.noise);
        else if (word == "fov")
            ok = line.number(word, "a field of view in degrees", 0, 360, true, sc.fov);
        else if (word == "beams")
            ok = line.whole(word, "a count of beams", 1, robot_limits::max_beams, sc.beams);
        else if (word == "sees")
            ok = line.sees(sc.sees);
        else if (word == "every")
            ok = line.whole(word, "a count of steps", 1, 100000, sc.every);
        else
            return line.unknown(word);
        if (!ok)
            return false;
    }
    // Also false when next() ended the loop because of an error, so a broken line cannot add a
    // scanner.
    if (!line.mount(sc.forward, sc.right, sc.up))
        return false;
    robot.scanners.push_back(sc);
    return true;
}

static void scanner_mounts(const Srobot_description& robot, std::vector<Ssensor_mount>& out)
{
    for (const Sscanner_description& sc : robot.scanners)
        out.push_back({sc.name, sc.line, sc.forward, sc.right, sc.up, scanner_housing});
}

// The description's forward, right and up become X, Z and minus Y, and yaw to the right becomes a
// negative turn about Y. Writing 0.0f - v gives plus zero for a zero, where -v would give minus
// zero.
static void build_scanners(Crobot& r, Csensor_build& build)
{
    const Srobot_description& d = r.description();
    r.scanner_nodes.clear();
    r.scanners.clear();
    // -1 means no beam, and stays so for a robot without scanners.
    r.scan_left = r.scan_right = -1;
    if (d.scanners.empty())
        return;
    auto f = [](double v) { return static_cast<f32>(v); };
    scene::IMesh* housing = build.scene()->getGeometryCreator()->createCubeMesh(
        core::vector3df(f(scanner_housing[0]), f(scanner_housing[1]), f(scanner_housing[2])));
    for (const Sscanner_description& sc : d.scanners)
        r.scanner_nodes.push_back(build.add_part(housing, core::vector3df(0, 0.0f - f(sc.yaw), 0),
                                                 core::vector3df(f(sc.forward), 0.0f - f(sc.up), f(sc.right))));
    // Gives up the reference that came with creating the mesh, after the last part has been made
    // from it.
    housing->drop();
    // One index ties description, readings, noise and node together, so nodes have to be added in
    // the description's order.
    for (size_t i = 0; i < d.scanners.size(); ++i) {
        Cscan_animator* sc = new Cscan_animator(build.collision(), d.scanners[i], build.readings(i), build.noise(i));
        sc->mount(r.scanner_nodes[i]);
        sc->clock = &r.state.measure_clock;
        r.scanner_nodes[i]->addAnimator(sc);
        // The node holds its own reference from addAnimator, so the animator now lives as long as
        // the node keeps it. The pointers in `r.scanners` do not own it.
        sc->drop();
        r.scanners.push_back(sc);
        build.add_sensor(sc, r.scanner_nodes[i]);
    }
    // Taken from the first scanner. With the default 1081 beams over 270 degrees, -45 is beam 90 /
    // 0.25 = 360 and 45 is beam 720.
    r.scan_left = r.scanners[0]->beam_towards(-45);
    r.scan_right = r.scanners[0]->beam_towards(45);
}

// Filled by position, so the order here must follow the fields of Ssensor_kind.
const Ssensor_kind scanner_kind = {"scanner",          "scanners",     "scans",      trace_format::scan_prefix, "",
                                   false,              described_scanners, hello_scanners, read_scanner, scanner_mounts,
                                   build_scanners};

// Drops the kept answer, which was measured before this change of surroundings.
void Cscan_animator::see(const Crobot_shapes* shapes, int index, scene::ISceneNode* root)
{
    robots = shapes;
    robot_index = index;
    query_root = root;
    start_.valid = false;
}

// Without `readings` the animator stores its distances itself; otherwise it writes to the caller's
// memory, which needs room for every beam and must outlive it. A stream passed in keeps its own
// deviation, and only the animator's own takes the description's.
Cscan_animator::Cscan_animator(scene::ISceneCollisionManager* manager, const Sscanner_description& d,
                               f32* readings, Clidar_noise* stream)
    : collision_manager(manager), description(d),
      id_bit_mask(ray_mask(d.sees)),
      noise(stream ? *stream : own_noise_)
{
    if (!readings) {
        own_distances_.assign(static_cast<size_t>(d.beams), 0.0f);
        readings = own_distances_.data();
    }
    distances = {readings, static_cast<size_t>(d.beams)};
    std::fill(distances.begin(), distances.end(), 0.0f);
    if (!stream)
        noise.deviation = d.noise;
    for (int i = 0; i < d.beams; ++i) {
        // Relative to the scanner's own aim (the node carries the yaw).
        const double a = (d.beam_yaw(i) - d.yaw) * pi / 180;
        directions_.emplace_back(static_cast<f32>(std::cos(a)), static_cast<f32>(std::sin(a)));
    }
    // Built last, because it takes the finished list of directions.
    plane_.reset(new Cplane_scanner(directions_));
}

Cscan_animator::~Cscan_animator() = default;

// The end point is laid out in the scanner's frame and carried into the world by the node, so yaw
// and any tilt of the robot are applied here.
core::line3df Cscan_animator::beam(const scene::ISceneNode* node, int i) const
{
    const core::vector2df& d = directions_[static_cast<size_t>(i)];
    const f32 r = static_cast<f32>(description.range);
    core::line3df line;
    line.start = node->getAbsolutePosition();
    line.end = core::vector3df(r * d.X, 0, r * d.Y);
    node->getAbsoluteTransformation().transformVect(line.end);
    return line;
}

int Cscan_animator::beam_towards(double yaw) const
{
    int best = -1;
    double best_off = 1e9;
    for (int i = 0; i < description.beams; ++i) {
        // Wraps the difference so that 170 and -170 come out 20 apart: 340 + 540 = 880, modulo 360
        // is 160, minus 180 is -20.
        double off = std::fabs(std::fmod(description.beam_yaw(i) - yaw + 540.0, 360.0) - 180.0);
        // The small margin lets the lower index win when two beams are equally far off.
        if (off < best_off - 1e-9) {
            best_off = off;
            best = i;
        }
    }
    // Only a beam within half a step of the direction stands for it.
    const double step = description.beams > 1 ? std::fabs(description.beam_yaw(1) - description.beam_yaw(0)) : 360;
    // With 61 beams over 60 degrees the last beam is at 30, which is 15 off a wanted 45 and beyond
    // half a step, so the answer is -1. A lone beam has a step of 360 and is accepted up to 180
    // degrees off.
    return best_off <= step / 2 + 1e-9 ? best : -1;
}

namespace {

// Every node under `root` the engine's query would look at, with its triangle selector.
void query_nodes(scene::ISceneNode* root, s32 bits, std::vector<scene::ISceneNode*>& out)
{
    for (scene::ISceneNode* n : root->getChildren()) {
        if (n->getTriangleSelector() && n->isVisible() && (bits == 0 || (n->getID() & bits)))
            out.push_back(n);
        query_nodes(n, bits, out);
    }
}

} // namespace

// Distances without noise. The world must come first, as see_robots only shortens what is already
// in `out`.
void Cscan_animator::measure_geometry(scene::ISceneNode* node, std::vector<f32>& out, bool every_beam)
{
    world_geometry(node, out, every_beam);
    see_robots(node, out);
}

void Cscan_animator::world_geometry(scene::ISceneNode* node, std::vector<f32>& out, bool every_beam)
{
    const int n = description.beams;
    out.assign(static_cast<size_t>(n), FLT_MAX);
    const f32 range = static_cast<f32>(description.range);
    scene::ISceneNode* root = query_root ? query_root : node->getSceneManager()->getRootSceneNode();
    std::vector<scene::ISceneNode*> nodes;
    if (id_bit_mask)
        query_nodes(root, id_bit_mask, nodes);
    // The plane search needs the triangles of a CBVHTriangleSelector. One node with another
    // selector sends all beams through the ray query.
    bool all_fast = true;
    for (scene::ISceneNode* q : nodes)
        all_fast = all_fast && dynamic_cast<const CBVHTriangleSelector*>(q->getTriangleSelector()) != nullptr;
    const core::matrix4& m = node->getAbsoluteTransformation();
    if (id_bit_mask && (every_beam || !all_fast)) {
        for (int i = 0; i < n; ++i) {
            const core::line3df ray = beam(node, i);
            core::vector3df hit;
            core::triangle3df triangle;
            if (ray_query(root, ray, id_bit_mask, hit, triangle, scratch_)) {
                const f32 dx = hit.X - ray.start.X, dy = hit.Y - ray.start.Y, dz = hit.Z - ray.start.Z;
                out[static_cast<size_t>(i)] = std::sqrt(dx * dx + dy * dy + dz * dz);
            }
        }
    } else if (id_bit_mask) {
        const core::vector3df s = node->getAbsolutePosition();
        // The node's X and Z axes as seen on the ground; normalizing removes the shortening that a
        // tilt causes.
        core::vector2df ax(m[0], m[2]), az(m[8], m[10]);
        ax.normalize();
        az.normalize();
        // Has to precede the searches: it hands over `out` and the pose they work with.
        plane_->begin(out, core::vector2df(s.X, s.Z), s.Y, ax, az, range);
        for (scene::ISceneNode* q : nodes) {
            const CBVHTriangleSelector* bvh = static_cast<const CBVHTriangleSelector*>(q->getTriangleSelector());
            const Clevel_walls* walls = nullptr;
            // A stored cut is valid for one selector, height, placement and triangle count; a
            // difference in any of them means cutting anew.
            for (const Cut_walls& c : cut_walls_)
                if (c.selector == bvh && c.y == s.Y && c.placement == q->getAbsoluteTransformation() &&
                    c.triangles == bvh->getTriangleCount())
                    walls = c.walls.get();
            if (!walls) {
                // Robots of a run stay at their height: laid once, kept for each node it cuts.
                auto laid = std::make_shared<const Clevel_walls>(*bvh, s.Y);
                walls = laid.get();
                cut_walls_.push_back({bvh, q->getAbsoluteTransformation(), s.Y, bvh->getTriangleCount(), laid});
                // Keeps at most 8 cuts and drops the oldest. The new one is at the back, so
                // `walls` still points to a live cut.
                if (cut_walls_.size() > 8)
                    cut_walls_.erase(cut_walls_.begin());
            }
            plane_->search(*walls);
        }
    }
}

// Both kinds are measured by beam and replace a distance only when nearer and within range. A
// robot alone has no others to see, so its loop is skipped.
void Cscan_animator::see_robots(scene::ISceneNode* node, std::vector<f32>& out) const
{
    const f32 range = static_cast<f32>(description.range);
    if (robots && robots->size() > 1 && (description.sees & SEES_ROBOTS))
        for (int i = 0; i < description.beams; ++i) {
            const f32 r = robots->nearest_hit(beam(node, i), robot_index);
            if (r < range && r < out[static_cast<size_t>(i)])
                out[static_cast<size_t>(i)] = r;
        }
    if (own_obstacles && !own_obstacles->empty())
        for (int i = 0; i < description.beams; ++i) {
            const f32 r = own_obstacles->nearest_hit(beam(node, i));
            if (r < range && r < out[static_cast<size_t>(i)])
                out[static_cast<size_t>(i)] = r;
        }
}

// Does the world's part of the next scan early; robots are left out because they may still move.
// If the node's placement changes before that scan, animateNode finds the mismatch and measures
// afresh, so a wrong guess costs time but not correctness.
void Cscan_animator::look_ahead()
{
    ahead_.valid = false;
    // Only a query of the world's own nodes, which nothing moves; only for a step that scans.
    if (!node_ || !query_root || (clock && !due(*clock + 1)))
        return;
    world_geometry(node_, ahead_.nearest, exact);
    ahead_.placement = node_->getAbsoluteTransformation();
    ahead_.query_root = query_root;
    ahead_.exact = exact;
    ahead_.valid = true;
}

// In a step without a scan it returns before touching `distances`, which is how the last readings
// hold.
void Cscan_animator::animateNode(scene::ISceneNode* node, u32)
{
    if (!node || (clock && !due(*clock)))
        return;
    // Its beams follow from its placement alone: bit for bit the same one against the world's
    // own nodes, the same answer.
    const core::matrix4& placement = node->getAbsoluteTransformation();
    auto same_placement = [&](const Answer& a) {
        // Compares bits, not values, so plus and minus zero count as different and lead to a new
        // measurement.
        return a.valid && a.query_root == query_root && a.exact == exact &&
               std::memcmp(a.placement.pointer(), placement.pointer(), 16 * sizeof(f32)) == 0;
    };
    if (same_placement(ahead_))
        work_.swap(ahead_.nearest);
    else if (same_placement(start_))
        work_ = start_.nearest;
    else
        world_geometry(node, work_, exact);
    // Stored before see_robots runs, so that it holds the world alone and stays usable when the
    // robots have moved.
    if (keep_next_ && query_root && !same_placement(start_)) {
        start_.valid = true;
        start_.placement = placement;
        start_.query_root = query_root;
        start_.exact = exact;
        start_.nearest = work_;
    }
    keep_next_ = false;
    ahead_.valid = false;
    see_robots(node, work_);
    // One draw of noise per beam that sees something, in beam order.
    size_t hits = 0;
    // Hits are counted first so that exactly that many numbers are drawn. With 500, a miss and
    // 800, and draws of 3 and -4, the readings are 503, 0 and 796; `h` moves only on hits.
    for (const f32 w : work_)
        hits += w < FLT_MAX;
    noise_.resize(hits);
    noise.next_normals(noise_.data(), hits);
    for (size_t i = 0, h = 0; i < work_.size(); ++i)
        distances[i] = work_[i] < FLT_MAX ? static_cast<f32>(noise_[h++] + static_cast<double>(work_[i])) : 0.0f;
}

// The clone shares the description but not this one's clock, robot shapes or query root.
scene::ISceneNodeAnimator* Cscan_animator::createClone(scene::ISceneNode*, scene::ISceneManager*)
{
    return new Cscan_animator(collision_manager, description);
}
