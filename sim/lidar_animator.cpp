#include "sim/lidar_animator.h"

#include "sim/robot_shapes.h"

#include <cfloat>
#include <cmath>

using namespace irr;

Clidar_noise::Clidar_noise(double mean_, double deviation_)
    : state(1), mean(mean_), deviation(deviation_), cached(0), has_cached(false)
{
}

u32 Clidar_noise::next_raw()
{
    // Schrage's method keeps 16807 * x mod (2^31 - 1) within 32 bits.
    const s32 m = 2147483647, a = 16807, q = 127773, r = 2836;
    const s32 x = static_cast<s32>(state);
    s32 t = a * (x % q) - r * (x / q);
    if (t < 0)
        t += m;
    state = static_cast<u32>(t);
    return state;
}

double Clidar_noise::next_uniform()
{
    const double range = 2147483646.0;
    const double x1 = static_cast<double>(next_raw() - 1);
    const double x2 = static_cast<double>(next_raw() - 1);
    double u = (x1 + x2 * range) / (range * range);
    if (!(u < 1.0))
        u = std::nextafter(1.0, 0.0);
    return u;
}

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
            r2 = a * a + b * b;
        } while (r2 > 1.0 || r2 == 0.0);
        const double m = std::sqrt(std::log(r2) * -2.0 / r2);
        cached = a * m;
        has_cached = true;
        n = b * m;
    }
    return n * deviation + mean;
}

core::line3df lidar_beam(const scene::ISceneNode* node)
{
    core::line3df beam;
    beam.start = node->getAbsolutePosition();
    beam.end = core::vector3df(6000, 0, 0);
    node->getAbsoluteTransformation().transformVect(beam.end);
    return beam;
}

Clidar_animator::Clidar_animator(scene::ISceneCollisionManager* manager, s32 mask)
    : collision_manager(manager), id_bit_mask(mask), distance(0), noise(0.0, 50.0)
{
}

void Clidar_animator::animateNode(scene::ISceneNode* node, u32)
{
    if (!node || !collision_manager)
        return;
    const core::line3df beam = lidar_beam(node);
    core::vector3df hit(0, 0, 0);
    core::triangle3df triangle;
    scene::ISceneNode* found = collision_manager->getSceneNodeAndCollisionPointFromRay(
        beam, hit, triangle, id_bit_mask, query_root, false);
    f32 g = 0;
    if (found) {
        const f32 dx = hit.X - beam.start.X, dy = hit.Y - beam.start.Y, dz = hit.Z - beam.start.Z;
        g = std::sqrt(dx * dx + dy * dy + dz * dz);
    }
    if (robots) {
        const f32 r = robots->nearest_hit(beam, robot_index);
        if (r < 6000 && (!found || r < g)) {
            g = r;
            found = node;
        }
    }
    if (!found) {
        distance = 0;
        return;
    }
    distance = static_cast<f32>(noise.next_normal() + static_cast<double>(g));
}

scene::ISceneNodeAnimator* Clidar_animator::createClone(scene::ISceneNode*, scene::ISceneManager*)
{
    return new Clidar_animator(collision_manager, id_bit_mask);
}
