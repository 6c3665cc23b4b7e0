#include "sim/ackermann.h"

#include "sim/single_track.h"

#include <algorithm>
#include <cmath>

namespace {

bool sliding(const Srobot_description& d) { return d.motion_kind == "single_track"; }

// The design's motion at throttle u > 0 and speed v (m/s): its acceleration, m/s².
double design_acceleration(const Smotion_constants& m, double u, double v)
{
    return (m.drive * u - m.rolling - m.drag * v * 1000 - m.cubic_drag * v * v * v) / 1000;
}

// The throttle that holds speed v: where the motion's acceleration is 0 (bisection; 1 when
// even full throttle cannot).
double holding_throttle(const Srobot_description& d, double v)
{
    if (v <= 0)
        return 0;
    auto a = [&](double u) {
        return sliding(d) ? single_track::acceleration(d.single_track, u, v) : design_acceleration(d.motion, u, v);
    };
    if (a(1) <= 0)
        return 1;
    double low = 0, high = 1;
    for (int k = 0; k < 40; ++k) {
        const double mid = (low + high) / 2;
        (a(mid) < 0 ? low : high) = mid;
    }
    return high;
}

double clamp(double v, double low, double high) { return std::max(low, std::min(high, v)); }

} // namespace

Sackermann_limits ackermann_limits(const Srobot_description& d)
{
    Sackermann_limits l;
    if (sliding(d)) {
        const Ssingle_track_constants& k = d.single_track;
        l.steering_angle = k.steer_max;
        l.acceleration = k.accel_max;
    } else {
        // Full steering at standstill turns on the turning radius.
        const double full = d.motion.steer_linear + d.motion.steer_cubic;
        l.steering_angle = std::atan(d.wheelbase * full / d.motion.turn_radius);
        l.acceleration = (d.motion.drive - d.motion.rolling) / 1000;
    }
    // The most it reaches: where full throttle holds it.
    double low = 0, high = 100;
    for (int k = 0; k < 50; ++k) {
        const double mid = (low + high) / 2;
        (holding_throttle(d, mid) < 1 ? low : high) = mid;
    }
    l.speed = low;
    return l;
}

void ackermann_commands(const Srobot_description& d, const Sackermann_limits& limits, const Smotion_state& m,
                        Sackermann_state& s, const Sackermann_command& c, double dt, float& steering, float& throttle)
{
    const double angle = clamp(std::isfinite(c.steering_angle) ? c.steering_angle : 0, -limits.steering_angle,
                               limits.steering_angle);
    const double speed = clamp(std::isfinite(c.speed) ? c.speed : 0, 0, limits.speed);
    if (!s.started) {
        s = Sackermann_state();
        s.started = true;
        s.speed = m.speed / 1000.0;
    }
    // The angle and the speed asked, each at its rate when one is given.
    const double angle_step = c.steering_angle_velocity > 0 ? c.steering_angle_velocity * dt : INFINITY;
    s.angle += clamp(angle - s.angle, -angle_step, angle_step);
    const double speed_step = c.acceleration > 0 ? c.acceleration * dt : INFINITY;
    s.speed += clamp(speed - s.speed, -speed_step, speed_step);

    const double v = m.speed / 1000.0, error = s.speed - v;
    const double u = holding_throttle(d, s.speed) + d.speed_kp * error + d.speed_ki * (s.integral + error * dt);
    // Held while the throttle saturates, so that it does not wind up.
    if (u > -1 && u < 1)
        s.integral += error * dt;
    throttle = static_cast<float>(s.speed <= 0 && v <= 0 ? 0 : clamp(u, -1, 1));

    // Our steering turns right when positive; the middleware's angle turns left.
    if (sliding(d)) {
        steering = static_cast<float>(clamp(-s.angle / d.single_track.steer_max, -1, 1));
        return;
    }
    // The design's path bends by f(s) / (turn_radius + turn_growth · v), f(s) = a·s + b·s³.
    const double bend = std::tan(std::fabs(s.angle)) / d.wheelbase *
                        (d.motion.turn_radius + d.motion.turn_growth * m.speed);
    double low = 0, high = 1;
    const double a = d.motion.steer_linear, b = d.motion.steer_cubic;
    if (a + b <= bend) {
        low = 1;
    } else {
        for (int k = 0; k < 40; ++k) {
            const double mid = (low + high) / 2;
            (a * mid + b * mid * mid * mid < bend ? low : high) = mid;
        }
    }
    steering = static_cast<float>(s.angle > 0 ? -low : low);
}
