/*
 * Casts one ray per beam into the scene and turns the distance to the nearest thing hit into a
 * noisy range reading. Beams are read from the robot's description lines, built as housing nodes
 * with an animator each, and reached from outside through the sensor table lidar_kind. At each
 * animation step the animator takes the world's answer from a stored query if the ray is bit for
 * bit the same, or else queries now, then lets robots and its own obstacles replace it if nearer.
 * Noise comes from a seeded generator whose single and batch calls give one sequence, so the
 * number and order of draws matter.
 */
#include "sim/lidar_animator.h"

#include "base/trace_format.h"
#include "sim/robot.h"
#include "sim/robot_description.h"
#include "sim/obstacle_shapes.h"
#include "sim/robot_shapes.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

using namespace irr;

// The state has to stay in 1..2^31 - 2: from 0 every further output would be 0.
Clidar_noise::Clidar_noise(double mean_, double deviation_)
    : state(1), mean(mean_), deviation(deviation_), cached(0), has_cached(false)
{
}

u32 Clidar_noise::next_raw()
{
    // 16807 * x mod (2^31 - 1) in 64 bits: 2^31 is one more than the modulus, so the high
    // part folds onto the low one without a division.
    const u64 m = 2147483647;
    const u64 p = 16807 * static_cast<u64>(state);
    // The product is below 2^46 and its high part below 16807, so the sum exceeds the modulus by
    // less than 16807 and one subtraction is enough. From state 282475249, p is 4747561509943: the
    // low part 1622647863 plus the high part 2210 gives 1622650073.
    u64 t = (p & m) + (p >> 31);
    if (t >= m)
        t -= m;
    state = static_cast<u32>(t);
    return state;
}

double Clidar_noise::next_uniform()
{
    const double range = 2147483646.0;
    // Two separate statements fix the order of the draws: the first is the fine part, the second
    // the coarse one. Taking 1 off makes each run from 0 to range - 1.
    const double x1 = static_cast<double>(next_raw() - 1);
    const double x2 = static_cast<double>(next_raw() - 1);
    // With both draws at their highest the exact quotient is 1 - 1/range^2, which a double rounds
    // to 1.0, so the result is held to the largest double below 1.
    double u = (x1 + x2 * range) / (range * range);
    if (!(u < 1.0))
        u = std::nextafter(1.0, 0.0);
    return u;
}

// Marsaglia's polar method makes two normals from each accepted point: b's is returned at once and
// a's is held for the next call. The held value is returned whatever the state has been set to
// since, so a new state takes full effect only with has_cached cleared.
double Clidar_noise::next_normal()
{
    double n;
    if (has_cached) {
        has_cached = false;
        n = cached;
    } else {
        double a, b, r2;
        do {
            a = 2.0 * next_uniform() - 1.0;
            b = 2.0 * next_uniform() - 1.0;
            // Only points inside the unit circle count, about 79 in 100; the centre is refused
            // too, because log(0) / 0 has no usable value. Each refusal uses up four raw outputs.
            r2 = a * a + b * b;
        } while (r2 > 1.0 || r2 == 0.0);
        const double m = std::sqrt(std::log(r2) * -2.0 / r2);
        // Kept without mean and deviation, so that the values in force when it is handed out
        // apply.
        cached = a * m;
        has_cached = true;
        n = b * m;
    }
    return n * deviation + mean;
}

namespace {

constexpr u64 modulus = 2147483647;

// x * y mod (2^31 - 1) for x, y below the modulus, folded as next_raw() folds.
constexpr u32 times_mod(u64 x, u64 y)
{
    // Both factors are below 2^31, so the product fits in 64 bits; the two folded parts add up to
    // less than twice the modulus, and one subtraction finishes the job.
    const u64 p = x * y;
    u64 t = (p & modulus) + (p >> 31);
    if (t >= modulus)
        t -= modulus;
    return static_cast<u32>(t);
}

// The generator's draws of one batch of attempts: four raw outputs an attempt.
constexpr int batch_attempts = 16;
constexpr int batch_draws = 4 * batch_attempts;

// 16807^(k + 1) mod the modulus: the k-th next output is this times the state, so the outputs of
// a batch do not wait on one another.
struct Powers {
    u32 of[batch_draws];
    constexpr Powers() : of()
    {
        u64 p = 1;
        for (int k = 0; k < batch_draws; ++k) {
            // Gives of[0] = 16807, of[1] = 282475249 and so on, each the multiplier that jumps k +
            // 1 steps in one go.
            p = times_mod(p, 16807);
            of[k] = static_cast<u32>(p);
        }
    }
};
constexpr Powers powers;

} // namespace

// Fills `out` with what `count` calls of next_normal() would return, in that order, and leaves the
// state and the held value as those calls would. The arithmetic must therefore keep the same form
// in both places. A count of 0 changes nothing.
void Clidar_noise::next_normals(double* out, std::size_t count)
{
    std::size_t i = 0;
    if (i < count && has_cached) {
        has_cached = false;
        out[i++] = cached * deviation + mean;
    }
    const double range = 2147483646.0;
    while (i < count) {
        u32 raw[batch_draws];
        // All outputs start from the same state, which stays untouched until the batch has been
        // consumed.
        for (int k = 0; k < batch_draws; ++k)
            raw[k] = times_mod(powers.of[k], state);
        // next_uniform() twice an attempt, in its numbers.
        double a[batch_attempts], b[batch_attempts], r2[batch_attempts];
        for (int j = 0; j < batch_attempts; ++j) {
            double u[2];
            for (int h = 0; h < 2; ++h) {
                // Attempt j owns raw[4j] to raw[4j + 3]: the first pair makes a, the second b, the
                // order in which next_normal() draws them.
                const double x1 = static_cast<double>(raw[4 * j + 2 * h] - 1);
                const double x2 = static_cast<double>(raw[4 * j + 2 * h + 1] - 1);
                u[h] = (x1 + x2 * range) / (range * range);
                if (!(u[h] < 1.0))
                    u[h] = std::nextafter(1.0, 0.0);
            }
            a[j] = 2.0 * u[0] - 1.0;
            b[j] = 2.0 * u[1] - 1.0;
            r2[j] = a[j] * a[j] + b[j] * b[j];
        }
        // The attempts in order, as next_normal() takes them, up to the last one needed.
        int used = 0;
        while (used < batch_attempts && i < count) {
            // Refused attempts are counted as well, since their draws are spent in the sequence.
            const int j = used++;
            if (r2[j] > 1.0 || r2[j] == 0.0)
                continue;
            const double m = std::sqrt(std::log(r2[j]) * -2.0 / r2[j]);
            out[i++] = (b[j] * m) * deviation + mean;
            if (i < count) {
                out[i++] = (a[j] * m) * deviation + mean;
            } else {
                // An odd count ends in the middle of a pair; the other half is held unscaled for
                // the next call of either method.
                cached = a[j] * m;
                has_cached = true;
            }
        }
        // Steps the state to the last output actually consumed: after 3 attempts that is raw[11],
        // the twelfth draw. Outputs computed beyond it are dropped and come up again in the next
        // batch. The inner loop runs at least once, so the index is at least 3.
        state = raw[4 * used - 1];
    }
}

namespace {

// The collision manager's getCollisionPoint.
bool collision_point(const core::line3df& ray, scene::ITriangleSelector* selector, core::vector3df& out_point,
                     core::triangle3df& out_triangle, Sray_scratch& s)
{
    const s32 total = selector->getTriangleCount();
    if (total <= 0)
        return false;
    s32 cnt = 0;
    const CBVHTriangleSelector* bvh = dynamic_cast<const CBVHTriangleSelector*>(selector);
    if (bvh) {
        // It returns only the triangles hit nearest: a small array, grown when it fills up.
        if (s.triangles.size() < 16)
            s.triangles.set_used(16);
        for (;;) {
            const s32 room = static_cast<s32>(s.triangles.size());
            bvh->getTriangles(s.triangles.pointer(), room, cnt, ray, nullptr, s.line);
            // A count below the room proves that nothing was cut off, and room for all the
            // triangles cannot be too small. Otherwise the query is repeated with double the room:
            // for 40 triangles, 16, then 32, then 40. The array keeps its size in the scratch for
            // later rays.
            if (cnt < room || room >= total)
                break;
            s.triangles.set_used(static_cast<u32>(std::min(total, room * 2)));
        }
    } else {
        s.triangles.set_used(static_cast<u32>(total));
        selector->getTriangles(s.triangles.pointer(), total, cnt, ray);
    }
    const core::vector3df linevect = ray.getVector().normalize();
    core::vector3df intersection;
    f32 nearest = FLT_MAX;
    bool found = false;
    const f32 raylength = ray.getLengthSQ();
    const f32 minX = core::min_(ray.start.X, ray.end.X), maxX = core::max_(ray.start.X, ray.end.X);
    const f32 minY = core::min_(ray.start.Y, ray.end.Y), maxY = core::max_(ray.start.Y, ray.end.Y);
    const f32 minZ = core::min_(ray.start.Z, ray.end.Z), maxZ = core::max_(ray.start.Z, ray.end.Z);
    for (s32 i = 0; i < cnt; ++i) {
        const core::triangle3df& t = s.triangles[static_cast<u32>(i)];
        // A triangle wholly to one side of the ray's bounding box on some axis cannot be hit,
        // which spares the costlier intersection below.
        if (minX > t.pointA.X && minX > t.pointB.X && minX > t.pointC.X)
            continue;
        if (maxX < t.pointA.X && maxX < t.pointB.X && maxX < t.pointC.X)
            continue;
        if (minY > t.pointA.Y && minY > t.pointB.Y && minY > t.pointC.Y)
            continue;
        if (maxY < t.pointA.Y && maxY < t.pointB.Y && maxY < t.pointC.Y)
            continue;
        if (minZ > t.pointA.Z && minZ > t.pointB.Z && minZ > t.pointC.Z)
            continue;
        if (maxZ < t.pointA.Z && maxZ < t.pointB.Z && maxZ < t.pointC.Z)
            continue;
        if (t.getIntersectionWithLine(ray.start, linevect, intersection)) {
            const f32 tmp = intersection.getDistanceFromSQ(ray.start);
            const f32 tmp2 = intersection.getDistanceFromSQ(ray.end);
            // The intersection is with the endless line, so both distances must be under the ray's
            // length to place the point between its ends. On a ray of length 100, a point 10
            // behind the start passes the first test but lies 110 from the end. Of equally near
            // hits the first is kept.
            if (tmp < raylength && tmp2 < raylength && tmp < nearest) {
                nearest = tmp;
                out_triangle = t;
                out_point = intersection;
                found = true;
            }
        }
    }
    return found;
}

// The collision manager's getPickedNodeFromBBAndSelector.
void pick(scene::ISceneNode* root, core::line3df& ray, s32 bits, f32& best, scene::ISceneNode*& best_node,
          core::vector3df& best_point, core::triangle3df& best_triangle, Sray_scratch& s)
{
    for (scene::ISceneNode* current : root->getChildren()) {
        scene::ITriangleSelector* selector = current->getTriangleSelector();
        // Bits of 0 accept any id. A node that fails this test still has its children searched
        // below.
        if (selector && current->isVisible() && (bits == 0 || (current->getID() & bits))) {
            core::matrix4 mat;
            if (!current->getAbsoluteTransformation().getInverse(mat))
                continue; // as the engine does: its children are not looked at either
            // The bounding box is in the node's own space, so a copy of the ray is moved there for
            // the box test; the triangle test takes the ray in world space.
            core::line3df line(ray);
            mat.transformVect(line.start);
            mat.transformVect(line.end);
            const core::aabbox3df& box = current->getBoundingBox();
            core::vector3df point;
            core::triangle3df triangle;
            if (box.intersectsWithLine(line) && collision_point(ray, selector, point, triangle, s)) {
                const f32 d = (point - ray.start).getLengthSQ();
                if (d < best) {
                    best = d;
                    best_node = current;
                    best_point = point;
                    best_triangle = triangle;
                    const core::vector3df direction = ray.getVector().normalize();
                    // Shortens the caller's ray to the hit, so that the nodes still to come are
                    // dismissed by the box test if they lie farther away. Distances here are
                    // squared, hence the root.
                    ray.end = ray.start + (direction * sqrtf(d));
                }
            }
        }
        pick(current, ray, bits, best, best_node, best_point, best_triangle, s);
    }
}

} // namespace

scene::ISceneNode* ray_query(scene::ISceneNode* root, const core::line3df& ray, s32 bits, core::vector3df& point,
                             core::triangle3df& triangle, Sray_scratch& scratch)
{
    scene::ISceneNode* best_node = nullptr;
    f32 best = FLT_MAX;
    // A copy, because pick() shortens the ray it is given. Only nodes below the root are tested,
    // not the root itself; on a miss the result is null and `point` and `triangle` keep their
    // values.
    core::line3df r(ray);
    pick(root, r, bits, best, best_node, point, triangle, scratch);
    return best_node;
}

// The beam runs along the node's own x axis. Both ends use the absolute transform the engine last
// computed, so a node moved since then needs updateAbsolutePosition() first.
core::line3df lidar_beam(const scene::ISceneNode* node, f32 range)
{
    core::line3df beam;
    beam.start = node->getAbsolutePosition();
    beam.end = core::vector3df(range, 0, 0);
    node->getAbsoluteTransformation().transformVect(beam.end);
    return beam;
}

// Its readings are the trace's further beam columns (the design's four have columns of their
// own) and an observation's "beams".
static void described_lidars(const Srobot_description& robot, std::vector<Sdescribed_sensor>& out)
{
    for (const Sbeam_description& b : robot.beams)
        out.push_back({&lidar_kind, b.name, 1, b.noise, b.name == "left" || b.name == "right" || b.name == "front" || b.name == "top"});
}

static void hello_lidars(const Srobot_description& robot, nlohmann::json& list)
{
    for (const Sbeam_description& b : robot.beams)
        list.push_back({{"name", b.name},   {"forward_mm", b.forward},    {"right_mm", b.right},
                        {"up_mm", b.up},     {"yaw_deg", b.yaw},           {"pitch_deg", b.pitch},
                        {"sees", sees_names(b.sees)}, {"range_mm", b.range}, {"noise_mm", b.noise}});
}

// The beam is added only once the whole line and its mount have been read, so a failed line leaves
// the robot's beams as they were.
static bool read_lidar(Csensor_line& line, Srobot_description& robot)
{
    Sbeam_description b;
    b.name = line.name();
    b.line = line.line();
    std::string word;
    while (line.next(word)) {
        bool ok = true;
        if (word == "aim")
            ok = line.number(word, "a yaw in degrees", -360, 360, false, b.yaw) &&
                 line.number(word, "a pitch in degrees", -90, 90, false, b.pitch);
        else if (word == "roll")
            ok = line.number(word, "a roll in degrees", -360, 360, false, b.roll);
        else if (word == "range")
            ok = line.number(word, "a range in mm", 0, robot_limits::range, true, b.range);
        else if (word == "noise")
            ok = line.number(word, "a deviation in mm", 0, 10000, false, b.noise);
        else if (word == "sees")
            ok = line.sees(b.sees);
        else
            return line.unknown(word);
        if (!ok)
            return false;
    }
    if (!line.mount(b.forward, b.right, b.up))
        return false;
    robot.beams.push_back(b);
    return true;
}

static void lidar_mounts(const Srobot_description& robot, std::vector<Ssensor_mount>& out)
{
    for (const Sbeam_description& b : robot.beams)
        out.push_back({b.name, b.line, b.forward, b.right, b.up, beam_housing});
}

// A beam's node rotation in the robot's frame: roll about the beam, then pitch up about the
// beam's own sideways axis, then yaw to the right about the robot's up axis (-y). The engine
// turns about x, then y, then z: with no yaw or no pitch that is the same turn, given as is.
static core::vector3df beam_rotation(double yaw, double pitch, double roll)
{
    // Subtracting from 0.0f turns a zero angle into plain zero, where a minus sign would give
    // negative zero.
    const core::vector3df plain(static_cast<f32>(roll), 0.0f - static_cast<f32>(yaw), 0.0f - static_cast<f32>(pitch));
    if (yaw == 0 || pitch == 0)
        return plain;
    core::matrix4 about_x, about_y, about_z;
    about_x.setRotationDegrees(core::vector3df(plain.X, 0, 0));
    about_y.setRotationDegrees(core::vector3df(0, plain.Y, 0));
    about_z.setRotationDegrees(core::vector3df(0, 0, plain.Z));
    // The rightmost matrix acts first: roll, then pitch, then yaw. The result is turned back into
    // the x, y, z angles a node takes.
    return (about_y * about_z * about_x).getRotationDegrees();
}

static void build_lidars(Crobot& r, Csensor_build& build)
{
    const Srobot_description& d = r.description();
    auto f = [](double v) { return static_cast<f32>(v); };
    scene::IMesh* housing = build.scene()->getGeometryCreator()->createCubeMesh(
        core::vector3df(f(beam_housing[0]), f(beam_housing[1]), f(beam_housing[2])));
    r.beam_nodes.clear();
    for (const Sbeam_description& b : d.beams) {
        // The description's axes map to the node's as forward to x, up to -y and right to z:
        // forward 100, right 20, up 50 becomes (100, -50, 20).
        scene::IMeshSceneNode* node =
            build.add_part(housing, beam_rotation(b.yaw, b.pitch, b.roll), core::vector3df(f(b.forward), 0.0f - f(b.up), f(b.right)));
        r.beam_nodes.push_back(node);
        if (b.name == "left")
            r.lidar_left_node = node;
        else if (b.name == "right")
            r.lidar_right_node = node;
        else if (b.name == "top")
            r.lidar_top_node = node;
        else if (b.name == "front")
            r.lidar_front_node = node;
    }
    // Gives up the creator's reference; the nodes hold their own to the shared mesh.
    housing->drop();
    // The four named beams first, in the order the design attaches them, then the others.
    r.beams.assign(d.beams.size(), nullptr);
    auto lidar = [&](size_t i) {
        const Sbeam_description& b = d.beams[i];
        const s32 mask = ray_mask(b.sees);
        // Reading and noise stream go by the beam's place in the description, not by the order of
        // building, so the two orders stay independent.
        Clidar_animator* l = new Clidar_animator(build.collision(), mask, build.readings(i), build.noise(i));
        l->range = f(b.range);
        l->sees_robots = (b.sees & SEES_ROBOTS) != 0;
        l->mount(b.name, r.beam_nodes[i]);
        r.beam_nodes[i]->addAnimator(l);
        // The node now holds the animator's reference, so the plain pointers kept in the robot are
        // good only as long as the node keeps it.
        l->drop();
        r.beams[i] = l;
        return l;
    };
    // Beams described as front, rear, left are built as left, front, rear, yet each is stored at
    // its described index.
    for (const char* name : {"left", "right", "top", "front"})
        for (size_t i = 0; i < d.beams.size(); ++i)
            if (d.beams[i].name == name) {
                Clidar_animator* l = lidar(i);
                (name[0] == 'l' ? r.lidar_left : name[0] == 'r' ? r.lidar_right : name[0] == 't' ? r.lidar_top : r.lidar_front) = l;
            }
    // An empty slot marks a beam the named pass did not build.
    for (size_t i = 0; i < d.beams.size(); ++i)
        if (!r.beams[i])
            lidar(i);
    for (size_t i = 0; i < d.beams.size(); ++i)
        build.add_sensor(r.beams[i], r.beam_nodes[i]);
}

// The functions above are local to this source, so this table is how the rest of the program
// reaches them; its entries go by position.
const Ssensor_kind lidar_kind = {"lidar",      "lidars",      "beams",     "",          trace_format::beam_suffix,
                                 true,         described_lidars, hello_lidars, read_lidar, lidar_mounts,
                                 build_lidars};

// Needs sees_robots set beforehand, since the shapes are ignored without it. The stored start
// answer is dropped because a new world behind the same root pointer would still pass the ray
// comparison.
void Clidar_animator::see(const Crobot_shapes* shapes, int index, scene::ISceneNode* root)
{
    if (sees_robots) {
        robots = shapes;
        robot_index = index;
    }
    query_root = root;
    start_.valid = false;
}

core::line3df Clidar_animator::ray(std::size_t) const { return lidar_beam(node_, range); }

// The reading and the noise are references bound for the animator's whole life, so whatever the
// caller passes must outlive it; null selects the animator's own.
Clidar_animator::Clidar_animator(scene::ISceneCollisionManager* manager, s32 mask, f32* reading, Clidar_noise* stream)
    : collision_manager(manager), id_bit_mask(mask), distance(reading ? *reading : own_distance_),
      noise(stream ? *stream : own_noise_)
{
}

// A miss returns 0 with `found` null. Callers must test `found`, as 0 alone does not tell a miss
// from a hit at the start.
f32 Clidar_animator::world_hit(const core::line3df& beam, scene::ISceneNode*& found)
{
    core::vector3df hit(0, 0, 0);
    core::triangle3df triangle;
    found = query_root ? ray_query(query_root, beam, id_bit_mask, hit, triangle, scratch)
                       : collision_manager->getSceneNodeAndCollisionPointFromRay(beam, hit, triangle, id_bit_mask, 0, false);
    if (!found)
        return 0;
    const f32 dx = hit.X - beam.start.X, dy = hit.Y - beam.start.Y, dz = hit.Z - beam.start.Z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Does the world query in advance without drawing noise or writing the reading, so the sequence of
// random numbers is the same whether or not it was called.
void Clidar_animator::look_ahead()
{
    // Cleared first, so that an early return leaves no older answer behind.
    ahead_.valid = false;
    // Only a query of the world's own nodes, which nothing moves.
    if (!node_ || !collision_manager || !query_root)
        return;
    ahead_.beam = lidar_beam(node_, range);
    ahead_.query_root = query_root;
    ahead_.distance = world_hit(ahead_.beam, ahead_.found);
    ahead_.valid = true;
}

void Clidar_animator::animateNode(scene::ISceneNode* node, u32)
{
    if (!node || !collision_manager)
        return;
    const core::line3df beam = lidar_beam(node, range);
    // Bit for bit the same ray against the world's own nodes: the same answer as a query now.
    auto same_ray = [&](const Answer& a) {
        // Comparing bytes can only err towards a fresh query: 0 and -0 count as different.
        return a.valid && a.query_root == query_root && std::memcmp(&a.beam, &beam, sizeof beam) == 0;
    };
    Answer answer = same_ray(ahead_) ? ahead_ : same_ray(start_) ? start_ : Answer{};
    if (!answer.valid) {
        scene::ISceneNode* hit = nullptr;
        const f32 d = world_hit(beam, hit);
        // An answer from the collision manager is marked invalid for reuse, as its scene may hold
        // nodes that move.
        answer = {query_root != nullptr, beam, query_root, hit, d};
    }
    // One request stores one answer; the flag is cleared right after, and start_ then serves any
    // later step with the same ray.
    if (keep_next_)
        start_ = answer;
    keep_next_ = false;
    scene::ISceneNode* found = answer.found;
    f32 g = answer.distance;
    // An answer looked up ahead serves one step at most.
    ahead_.valid = false;
    if (robots) {
        const f32 r = robots->nearest_hit(beam, robot_index);
        // On a miss g is 0, so `found` must be checked before comparing. With range 2000 and no
        // world hit, a robot at 800 is taken, and an obstacle at 500 then replaces it. Here
        // `found` merely says that something was hit.
        if (r < range && (!found || r < g)) {
            g = r;
            found = node;
        }
    }
    if (own_obstacles) {
        const f32 r = own_obstacles->nearest_hit(beam);
        if (r < range && (!found || r < g)) {
            g = r;
            found = node;
        }
    }
    if (!found) {
        // Zero stands for nothing in range, and no noise is drawn for it.
        distance = 0;
        return;
    }
    // One normal is drawn per hit even with a deviation of 0, so changing the deviation does not
    // shift the stream.
    distance = static_cast<f32>(noise.next_normal() + static_cast<double>(g));
}

scene::ISceneNodeAnimator* Clidar_animator::createClone(scene::ISceneNode*, scene::ISceneManager*)
{
    // Passing no reading or stream gives the clone its own, so it does not write to or draw from
    // the original's. The caller owns the one reference.
    Clidar_animator* clone = new Clidar_animator(collision_manager, id_bit_mask);
    clone->range = range;
    clone->noise.deviation = noise.deviation;
    return clone;
}

u32 lidar_seed_state(std::uint64_t seed, unsigned index)
{
    // SplitMix64 over the seed and the stream's index.
    std::uint64_t z = seed + 0x9E3779B97F4A7C15ull * (index + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // Maps onto 1..2147483646, the generator's valid states: a remainder of 0 gives 1, and the
    // largest, 2147483645, gives 2147483646.
    return static_cast<u32>(1 + z % 2147483646ull);
}
