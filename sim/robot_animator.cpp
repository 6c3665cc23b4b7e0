/*
 * Advances a robot's speed from its throttle and its heading from its steering, then moves the
 * pose along the new heading. Each step reads the pose held for a robot, or else the node's, and
 * writes the result to both where present. A motion kind with its own step function replaces the
 * built-in equations but shares the same clock and pose handling.
 */
#include "sim/robot_animator.h"

#include "sim/motion_kind.h"

#include <cmath>

using namespace irr;

Crobot_animator::Crobot_animator(Smotion_state* state)
    : state_(state ? *state : own_), throttle((state ? *state : own_).throttle), steering((state ? *state : own_).steering),
      last_time((state ? *state : own_).last_time), speed((state ? *state : own_).speed),
      acceleration((state ? *state : own_).acceleration), yaw_rate((state ? *state : own_).yaw_rate)
{
}

void Crobot_animator::animateNode(scene::ISceneNode* node, u32 timeMs)
{
    // Unsigned subtraction keeps the interval right when the millisecond clock wraps past zero.
    const u32 elapsed = timeMs - last_time;
    const f32 dt = static_cast<f32>(elapsed) / 1000.0f;
    last_time = timeMs;

    if (kind && kind->step) {
        if (!node && !position_)
            return;
        core::vector3df p, r;
        pose(node, p, r);
        kind->step(*robot, state_, p, r, elapsed / 1000.0);
        place(node, p, r);
        return;
    }

    const f32 v = speed, u = throttle, s = steering;
    const f32 q = v / 1000.0f;
    // Speed is cubed in m/s, so 2000 mm/s gives q = 2 and c = 8.
    const f32 c = static_cast<f32>(static_cast<double>(q) * q * q);

    const Smotion_constants& m = motion;
    f32 a;
    // Braking acts only while rolling; at rest, negative throttle falls to the last case, and the
    // clamp below holds speed at zero.
    if (v > 0 && u < 0)
        a = m.drive * u - m.rolling - m.cubic_drag * c;
    else if (u > 0)
        a = m.drive * u - m.rolling - m.drag * v - m.cubic_drag * c;
    else
        a = 0.0f - m.rolling - m.cubic_drag * c;
    acceleration = a;

    f32 v1 = v + a * dt;
    f32 k;
    if (v1 > 0) {
        k = v1 / (m.turn_growth * v1 + m.turn_radius);
    } else {
        v1 = 0;
        k = 0;
    }
    speed = v1;

    const f32 linear = m.steer_linear * s;
    const f32 cubic = static_cast<f32>(static_cast<double>(s) * s * s);
    const f32 w = static_cast<f32>(static_cast<double>(linear) + static_cast<double>(m.steer_cubic) * cubic) * k;
    yaw_rate = w;

    if (!node && !position_)
        return;
    core::vector3df p, r;
    pose(node, p, r);
    // Turning before moving makes the displacement follow the new heading. Positive yaw lowers Y:
    // 1 rad/s over 20 ms takes off about 1.15 degrees.
    r.Y = r.Y - (core::RADTODEG * w) * dt;
    const f32 d = dt * v1;
    const f32 h = r.Y * core::DEGTORAD;
    p.X = p.X - std::cos(h) * d;
    p.Z = p.Z - d * std::sin(h);
    place(node, p, r);
}

void Crobot_animator::pose(const scene::ISceneNode* node, core::vector3df& p, core::vector3df& r) const
{
    p = position_ ? *position_ : node->getPosition();
    r = rotation_ ? *rotation_ : node->getRotation();
}

void Crobot_animator::place(scene::ISceneNode* node, const core::vector3df& p, const core::vector3df& r)
{
    // Both pointers must be held together, since only the position is tested.
    if (position_)
        *position_ = p, *rotation_ = r;
    if (node) {
        node->setPosition(p);
        node->setRotation(r);
    }
}

scene::ISceneNodeAnimator* Crobot_animator::createClone(scene::ISceneNode*, scene::ISceneManager*)
{
    // The clone owns its state and holds no pose, so it moves the node it animates.
    Crobot_animator* clone = new Crobot_animator();
    clone->throttle = throttle;
    clone->steering = steering;
    clone->motion = motion;
    clone->kind = kind;
    clone->robot = robot;
    return clone;
}
