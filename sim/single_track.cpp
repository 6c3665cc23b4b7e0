#include "sim/single_track.h"

#include <algorithm>
#include <cmath>

namespace single_track {

namespace {

// Below blend_high the side-slip and yaw rate of the dynamic model are pulled toward the
// kinematic model's with this time constant (s), so that a car that stops after a slide
// starts again straight. At standstill the pose moves by the kinematic values alone.
constexpr double relax = 0.02;
constexpr double longest_sub_step = 0.02;
// A sub-step times the fastest rate stays below this, with a margin from 2.78, where
// fourth-order Runge–Kutta stops being stable.
constexpr double stability = 1.5;

struct Sderivative {
    double x, z, h, v, r, b;
};

struct Sode {
    const Ssingle_track_constants& k;
    double throttle, steer0, steer_rate; // the steering angle moves linearly within the step

    // y: x, z (m), heading (rad), speed, yaw rate, slip at time t into the step.
    Sderivative operator()(const double* y, double t)
    {
        const double delta = steer0 + steer_rate * t;
        const double v = std::max(y[3], 0.0), r = y[4], beta = y[5];
        const double l = k.front + k.rear;
        const double a = acceleration(k, throttle, v);
        const double w = dynamic_share(k, v);
        double beta_e = beta, r_e = r, r_dot = 0, beta_dot = 0;
        if (w < 1) { // the kinematic model's share
            const double tan_delta = std::tan(delta);
            const double beta_k = std::atan(tan_delta * k.rear / l);
            const double r_k = v * std::cos(beta_k) * tan_delta / l;
            beta_e = w * beta + (1 - w) * beta_k, r_e = w * r + (1 - w) * r_k;
            r_dot = (r_k - r) / relax, beta_dot = (beta_k - beta) / relax;
        }
        if (w > 0) {
            // Load moves to the rear axle under acceleration.
            const double load_front = k.mass * (g * k.rear - a * k.cg_height) / l;
            const double load_rear = k.mass * (g * k.front + a * k.cg_height) / l;
            const double alpha_front = delta - beta - k.front * r / v;
            const double alpha_rear = -beta + k.rear * r / v;
            const double side_front = k.friction * load_front * tire(k, true, alpha_front);
            const double side_rear = k.friction * load_rear * tire(k, false, alpha_rear);
            const double r_dyn = (k.front * side_front - k.rear * side_rear) / k.inertia;
            const double beta_dyn = (side_front + side_rear) / (k.mass * v) - r;
            r_dot = w * r_dyn + (1 - w) * r_dot;
            beta_dot = w * beta_dyn + (1 - w) * beta_dot;
        }
        const double course = y[2] - beta_e;
        return {-v * std::cos(course), -v * std::sin(course), -r_e, a, r_dot, beta_dot};
    }
};

// The side-slip the pose moves by: the dynamic model's, blended with the kinematic one's.
double effective_slip(const Ssingle_track_constants& k, double v, double beta, double delta)
{
    const double w = dynamic_share(k, v);
    if (w >= 1)
        return beta;
    const double beta_k = std::atan(std::tan(delta) * k.rear / (k.front + k.rear));
    return w * beta + (1 - w) * beta_k;
}

double slope(const Ssingle_track_constants& k, bool front)
{
    if (!k.pacejka)
        return front ? k.cornering_front : k.cornering_rear;
    const Spacejka& p = front ? k.tire_front : k.tire_rear;
    return std::fabs(p.b * p.c * p.d);
}

} // namespace

double acceleration(const Ssingle_track_constants& k, double throttle, double v)
{
    double a = 0;
    if (throttle > 0) {
        if (v < k.top_speed)
            a = throttle * k.accel_max * (v > k.power_speed ? k.power_speed / v : 1.0);
    } else if (throttle < 0 && v > 0) {
        a = throttle * k.accel_max;
    }
    if (v > 0)
        a -= k.rolling + k.drag * v;
    return a;
}

double dynamic_share(const Ssingle_track_constants& k, double v)
{
    if (v <= k.blend_low)
        return 0;
    if (v >= k.blend_high)
        return 1;
    return (v - k.blend_low) / (k.blend_high - k.blend_low);
}

double tire(const Ssingle_track_constants& k, bool front, double alpha)
{
    if (!k.pacejka)
        return (front ? k.cornering_front : k.cornering_rear) * alpha;
    const Spacejka& p = front ? k.tire_front : k.tire_rear;
    const double x = p.b * alpha;
    return p.d * std::sin(p.c * std::atan(p.e == 0 ? x : x - p.e * (x - std::atan(x))));
}

namespace {

// Slip and yaw rate settling at speed v (fastest at the lowest speed).
double settling_rate(const Ssingle_track_constants& k, double v)
{
    const double l = k.front + k.rear;
    const double sf = slope(k, true), sr = slope(k, false);
    return k.friction * g * (sf * k.rear + sr * k.front) / (l * v) +
           k.friction * k.mass * g * k.front * k.rear * (sf * k.front + sr * k.rear) / (k.inertia * l * v);
}

} // namespace

double stiffest_rate(const Ssingle_track_constants& k) { return settling_rate(k, k.blend_low) + 1 / relax; }

double longest_stable_step(const Ssingle_track_constants& k)
{
    return most_sub_steps * std::min(longest_sub_step, stability / stiffest_rate(k));
}

int sub_steps(const Ssingle_track_constants& k, double v, double dt)
{
    // The fastest rates of the linearised model over the speeds the step can reach: slip and
    // yaw rate settling (fastest at the lowest speed the dynamic model works at), and the pull
    // toward the kinematic values below the blend's top.
    const double reach = k.accel_max * dt;
    double rate = 0;
    if (v + reach > k.blend_low)
        rate += settling_rate(k, std::max(v - reach, k.blend_low));
    if (v - reach < k.blend_high)
        rate += 1 / relax;
    const double longest = std::min(longest_sub_step, stability / rate);
    const double n = std::ceil(dt / longest);
    return n < 1 ? 1 : n > most_sub_steps ? most_sub_steps : static_cast<int>(n);
}

Ssingle_track_report step(const Ssingle_track_constants& k, Ssingle_track_state& s, Sground_pose& pose,
                          const Ssingle_track_commands& u, double dt)
{
    Ssingle_track_report report;
    if (!(dt > 0))
        return report;
    const double target = std::clamp(u.steering, -1.0, 1.0) * k.steer_max;
    const double most = k.steer_rate * dt;
    const double steer1 = s.steer_angle + std::clamp(target - s.steer_angle, -most, most);
    const int n = sub_steps(k, s.speed, dt);
    const double h = dt / n;
    Sode f{k, std::clamp(u.throttle, -1.0, 1.0), s.steer_angle, (steer1 - s.steer_angle) / dt};
    double y[6] = {0, 0, pose.heading * (M_PI / 180), s.speed, s.yaw_rate, s.slip};
    report.acceleration = acceleration(k, f.throttle, s.speed);
    for (int i = 0; i < n; ++i) {
        const double t = i * h;
        double stage[6];
        const Sderivative k1 = f(y, t);
        auto at = [&](const Sderivative& d, double scale) {
            stage[0] = y[0] + scale * d.x, stage[1] = y[1] + scale * d.z, stage[2] = y[2] + scale * d.h;
            stage[3] = y[3] + scale * d.v, stage[4] = y[4] + scale * d.r, stage[5] = y[5] + scale * d.b;
            return stage;
        };
        const Sderivative k2 = f(at(k1, h / 2), t + h / 2);
        const Sderivative k3 = f(at(k2, h / 2), t + h / 2);
        const Sderivative k4 = f(at(k3, h), t + h);
        y[0] += h / 6 * (k1.x + 2 * k2.x + 2 * k3.x + k4.x);
        y[1] += h / 6 * (k1.z + 2 * k2.z + 2 * k3.z + k4.z);
        y[2] += h / 6 * (k1.h + 2 * k2.h + 2 * k3.h + k4.h);
        y[3] += h / 6 * (k1.v + 2 * k2.v + 2 * k3.v + k4.v);
        y[4] += h / 6 * (k1.r + 2 * k2.r + 2 * k3.r + k4.r);
        y[5] += h / 6 * (k1.b + 2 * k2.b + 2 * k3.b + k4.b);
        if (y[3] <= 0) // no reverse: a brake stops the car
            y[3] = 0;
        if (y[5] >= M_PI || y[5] < -M_PI) // an angle: a car that spins round
            y[5] -= 2 * M_PI * std::floor((y[5] + M_PI) / (2 * M_PI));
    }
    // What the pose moved by over the step, for the trace and the link.
    const double turned = y[2] - pose.heading * (M_PI / 180);
    report.yaw_rate = -turned / dt;
    report.slip = effective_slip(k, y[3], y[5], steer1);
    pose.x += y[0] * 1000;
    pose.z += y[1] * 1000;
    pose.heading += turned * (180 / M_PI);
    s.speed = y[3];
    s.yaw_rate = y[4];
    s.slip = y[5];
    s.steer_angle = steer1;
    return report;
}

} // namespace single_track
