// The sliding car's motion model against physics worked out by hand: steady cornering, the
// friction limit, straight-line limits, symmetry, rest and the low-speed blend.
#include "sim/single_track.h"
#include "sim/motion_kind.h"
#include "sim/robot_animator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr double dt = 0.01;

// The published 1:10 car, its tires linear unless asked.
Ssingle_track_constants car(bool pacejka = false)
{
    Ssingle_track_constants k;
    if (pacejka) {
        k.pacejka = true;
        k.tire_front = {4.718 / 1.9, 1.9, 1, 0};
        k.tire_rear = {5.4562 / 1.4, 1.4, 1, 0};
    }
    return k;
}

struct Car_run {
    Ssingle_track_state s;
    Sground_pose pose;
    Ssingle_track_report last;
    double course() const { return pose.heading * M_PI / 180 - last.slip; } // the velocity's direction
};

void drive(const Ssingle_track_constants& k, Car_run& run, double throttle, double steering, double seconds)
{
    const int n = static_cast<int>(std::lround(seconds / dt));
    for (int i = 0; i < n; ++i)
        run.last = single_track::step(k, run.s, run.pose, {throttle, steering}, dt);
}

// The steady yaw rate of the single-track model with load-normalised cornering stiffness:
// r = v·δ / (l + K·v²), the understeer gradient K = (1/Cf − 1/Cr) / (μ·g).
TEST(SingleTrack, SteadyCorneringFollowsTheUndersteerGradient)
{
    for (const bool pacejka : {false, true})
        for (const double v : {1.5, 3.0, 5.0}) {
            const Ssingle_track_constants k = car(pacejka);
            const double delta = pacejka ? 0.01 : 0.05; // small slip for the saturating tires
            Car_run run;
            run.s.speed = v;
            drive(k, run, 0, delta / k.steer_max, 3);
            const double l = k.front + k.rear;
            const double gradient = (1 / k.cornering_front - 1 / k.cornering_rear) / (k.friction * single_track::g);
            const double r = v * delta / (l + gradient * v * v);
            // Side-slip: the rear axle's slip angle is a_y / (μ·g·Cr), and β = lr·r/v − α_r.
            const double beta = k.rear * r / v - v * r / (k.friction * single_track::g * k.cornering_rear);
            SCOPED_TRACE(std::string(pacejka ? "pacejka" : "linear") + " at " + std::to_string(v) + " m/s");
            EXPECT_NEAR(run.s.speed, v, 1e-12);
            EXPECT_NEAR(run.last.yaw_rate, r, (pacejka ? 5e-3 : 1e-4) * r);
            EXPECT_NEAR(run.last.slip, beta, (pacejka ? 5e-3 : 1e-4) * std::fabs(r) + 1e-6);
            EXPECT_GT(gradient, 0); // the published car understeers
        }
}

// At full lock, held speed: at a crawl the path is the kinematic circle; below the limit the
// side-slip falls as the rear tires take up the side force; above it the lateral acceleration
// cannot pass μ·g, so the radius is at least v²/(μ·g) and grows, and the velocity points out
// of the bend: the side-slip lies far outward of the kinematic model's.
TEST(SingleTrack, AboveTheFrictionLimitTheCarSlidesWide)
{
    const Ssingle_track_constants k = car(true);
    const double l = k.front + k.rear, mu_g = k.friction * single_track::g;
    const double beta_k = std::atan(std::tan(k.steer_max) * k.rear / l);
    const double kinematic = k.rear / std::sin(beta_k);
    const double speeds[] = {0.3, 1.0, 2.0, 2.5, 3.0, 3.5, 4.0, 5.0, 6.0};
    std::vector<double> radius, outward;
    for (const double v : speeds) {
        Car_run run;
        run.s.speed = v;
        drive(k, run, 0, 1, 2);
        // The mean path curvature over the next second, and the mean side-slip on it.
        double turned = 0, slip = 0, previous = run.course();
        for (int i = 0; i < 100; ++i) {
            drive(k, run, 0, 1, dt);
            turned += std::remainder(run.course() - previous, 2 * M_PI);
            previous = run.course();
            slip += run.last.slip / 100;
        }
        radius.push_back(v * 1.0 / std::fabs(turned));
        outward.push_back(beta_k - slip);
        SCOPED_TRACE("at " + std::to_string(v) + " m/s");
        if (v * v / mu_g > kinematic) {
            EXPECT_GE(radius.back(), 0.98 * v * v / mu_g);
            EXPECT_GT(outward.back(), 0.4);
        }
    }
    EXPECT_NEAR(radius[0], kinematic, 1e-3 * kinematic); // below the blend: the kinematic model
    EXPECT_LT(std::fabs(outward[0]), 1e-3);
    for (size_t i = 1; i < radius.size(); ++i) {
        EXPECT_GT(radius[i], radius[i - 1]) << speeds[i] << " m/s";
        if (speeds[i] <= 3) {
            EXPECT_GT(outward[i], outward[i - 1]) << speeds[i] << " m/s";
        }
    }
    EXPECT_GT(radius.back(), 4 * kinematic);
}

// Full throttle: a_max until the power speed, then a·v = a_max·v_switch (so v² grows
// linearly), never past the top speed; full brake stops in v²/(2·a_max) and stays stopped.
TEST(SingleTrack, StraightLineAccelerationAndBrakingStopAtTheirLimits)
{
    Ssingle_track_constants k = car();
    Car_run run;
    drive(k, run, 1, 0, 0.5);
    EXPECT_NEAR(run.s.speed, k.accel_max * 0.5, 1e-9);
    EXPECT_NEAR(-run.pose.x / 1000, k.accel_max * 0.25 / 2, 1e-9); // heading 0 drives toward −x
    EXPECT_NEAR(run.pose.z, 0, 1e-9);

    const double t_switch = k.power_speed / k.accel_max;
    drive(k, run, 1, 0, 1.5 - 0.5);
    const double v2 = k.power_speed * k.power_speed + 2 * k.accel_max * k.power_speed * (1.5 - t_switch);
    EXPECT_NEAR(run.s.speed, std::sqrt(v2), 2e-3);

    k.top_speed = 8;
    Car_run capped;
    drive(k, capped, 1, 0, 3);
    EXPECT_LE(capped.s.speed, 8 + k.accel_max * dt);
    EXPECT_GE(capped.s.speed, 8 - 1e-9);

    Car_run braking;
    braking.s.speed = 5;
    drive(k, braking, -1, 0, 1);
    EXPECT_EQ(braking.s.speed, 0);
    EXPECT_NEAR(-braking.pose.x / 1000, 25 / (2 * k.accel_max), 1e-3);
    const Sground_pose stopped = braking.pose;
    drive(k, braking, -1, 0.5, 1);
    EXPECT_EQ(braking.pose.x, stopped.x);
    EXPECT_EQ(braking.pose.heading, stopped.heading);
}

TEST(SingleTrack, MirroredCommandsGiveMirroredPaths)
{
    for (const bool pacejka : {false, true}) {
        const Ssingle_track_constants k = car(pacejka);
        Car_run right, left;
        for (int i = 0; i < 400; ++i) {
            const double throttle = i < 150 ? 1 : -0.2, steering = std::sin(i * 0.05) * 0.8;
            single_track::step(k, right.s, right.pose, {throttle, steering}, dt);
            single_track::step(k, left.s, left.pose, {throttle, -steering}, dt);
            ASSERT_NEAR(right.pose.x, left.pose.x, 1e-9);
            ASSERT_NEAR(right.pose.z, -left.pose.z, 1e-9);
            ASSERT_NEAR(right.pose.heading, -left.pose.heading, 1e-9);
            ASSERT_NEAR(right.s.slip, -left.s.slip, 1e-12);
        }
        EXPECT_GT(std::fabs(right.pose.z), 100); // it did turn
    }
}

TEST(SingleTrack, ARobotAtRestStaysAtRest)
{
    const Ssingle_track_constants k = car(true);
    Car_run run;
    for (int i = 0; i < 500; ++i) {
        const double steering = (i / 50) % 2 ? 1 : -1;
        run.last = single_track::step(k, run.s, run.pose, {i % 3 ? -1.0 : 0.0, steering}, dt);
        ASSERT_EQ(run.pose.x, 0);
        ASSERT_EQ(run.pose.z, 0);
        ASSERT_EQ(run.pose.heading, 0);
        ASSERT_EQ(run.s.speed, 0);
    }
    EXPECT_NE(run.s.steer_angle, 0); // the wheels did turn
}

// A car that slid and then braked to a stop starts again along its heading: nothing of the
// slide is left.
TEST(SingleTrack, AfterASlideAStoppedCarStartsStraight)
{
    const Ssingle_track_constants k = car(true);
    Car_run run;
    run.s.speed = 6;
    drive(k, run, 0, 1, 1);
    ASSERT_GT(std::fabs(run.s.slip), 0.2); // sliding
    drive(k, run, -1, 0, 1.5);
    ASSERT_EQ(run.s.speed, 0);
    const Sground_pose stopped = run.pose;
    drive(k, run, 0.3, 0, 1);
    const double heading = stopped.heading * M_PI / 180;
    const double dx = run.pose.x - stopped.x, dz = run.pose.z - stopped.z;
    EXPECT_GT(std::hypot(dx, dz), 500);
    // Along (−cos h, −sin h): no sideways drift, no turn.
    EXPECT_NEAR(dx * std::sin(heading) - dz * std::cos(heading), 0, 1e-3);
    EXPECT_NEAR(run.pose.heading, stopped.heading, 1e-9);
}

// One step from just below and just above each end of the blend: the results differ by about
// as much as the speeds, not by a jump, also when the dynamic values are far from the kinematic.
TEST(SingleTrack, TheLowSpeedBlendIsContinuous)
{
    const Ssingle_track_constants k = car(true);
    const double eps = 1e-7;
    for (const double edge : {k.blend_low, k.blend_high}) {
        Car_run below, above;
        for (Car_run* r : {&below, &above}) {
            r->s.steer_angle = 0.3;
            r->s.yaw_rate = 0.4;
            r->s.slip = -0.05;
            r->pose.heading = 30;
        }
        below.s.speed = edge - eps;
        above.s.speed = edge + eps;
        const Ssingle_track_report a = single_track::step(k, below.s, below.pose, {0.5, 0.8}, dt);
        const Ssingle_track_report b = single_track::step(k, above.s, above.pose, {0.5, 0.8}, dt);
        SCOPED_TRACE("at " + std::to_string(edge) + " m/s");
        const double tolerance = 1e3 * eps;
        EXPECT_NEAR(a.yaw_rate, b.yaw_rate, tolerance);
        EXPECT_NEAR(a.slip, b.slip, tolerance);
        EXPECT_NEAR(below.s.yaw_rate, above.s.yaw_rate, tolerance);
        EXPECT_NEAR(below.s.slip, above.s.slip, tolerance);
        EXPECT_NEAR(below.pose.x, above.pose.x, tolerance);
        EXPECT_NEAR(below.pose.z, above.pose.z, tolerance);
        EXPECT_NEAR(below.pose.heading, above.pose.heading, tolerance);
    }
}

} // namespace

// A robot's pose is the model's, computed in double precision step after step: on a steady
// circle, minutes long, it is the pose of the model integrated alone in doubles, shown in
// floats, whatever the step; the speed too.
TEST(SingleTrack, ARobotsPoseIsTheModelsInDoublePrecision)
{
    Srobot_description robot;
    std::string error;
    ASSERT_TRUE(load_robot_description(ZURIDO_SOURCE_DIR "/robots/tenth.robot", robot, error)) << error;
    for (const irr::u32 step_ms : {1u, 10u}) {
        SCOPED_TRACE(step_ms);
        Smotion_state m;
        Crobot_animator motion(&m);
        irr::core::vector3df p(8600, 0, -5000), r(0, 0, 180);
        motion.hold_pose(&p, &r);
        motion.kind = motion_kind("single_track");
        motion.robot = &robot;
        m.speed = 3000; // a steady 3 m/s circle: no throttle, nothing slows it
        m.steering = 0.3f;
        Car_run alone;
        alone.s.speed = 3;
        alone.pose = {p.X, p.Z, r.Y};
        for (irr::u32 t = step_ms; t <= 240000; t += step_ms) {
            motion.animateNode(nullptr, t);
            alone.last = single_track::step(robot.single_track, alone.s, alone.pose, {0.0f, 0.3f}, step_ms / 1000.0);
            if (t % 60000 == 0) {
                EXPECT_EQ(r.Y, static_cast<irr::f32>(alone.pose.heading)) << t << " ms";
                EXPECT_EQ(p.X, static_cast<irr::f32>(alone.pose.x)) << t << " ms";
                EXPECT_EQ(p.Z, static_cast<irr::f32>(alone.pose.z)) << t << " ms";
                EXPECT_EQ(m.speed, static_cast<irr::f32>(alone.s.speed * 1000)) << t << " ms";
            }
        }
        EXPECT_NEAR(alone.s.speed, 3, 1e-9);
        EXPECT_GT(std::fabs(alone.pose.heading), 3 * 360.0) << "it went round";
        // Something else setting the pose (a reset, a key) is taken as it is.
        p = {1000, 0, 2000};
        r.Y = 90;
        m.speed = 0;
        m.sliding.yaw_rate = m.sliding.slip = 0; // as a reset stops it
        m.throttle = 0;
        motion.animateNode(nullptr, 240000 + step_ms);
        EXPECT_EQ(p.X, 1000);
        EXPECT_EQ(p.Z, 2000);
        EXPECT_EQ(r.Y, 90);
    }
}

namespace {

struct Limit_run {
    double most_slip = 0, last_slip = 0; // degrees, absolute
    double most_lateral = 0, last_lateral = 0; // m/s², the centre of gravity's
};

// The shipped sliding car held at 8 m/s (throttle as needed) with `steering` for 1.5 s, then,
// with `brake`, braking in the bend for 1.5 s more.
Limit_run at_the_limit(const Ssingle_track_constants& k, double steering, double brake)
{
    Limit_run out;
    Car_run run;
    run.s.speed = 8;
    double course = 0;
    const int steps = brake > 0 ? 300 : 150;
    for (int i = 0; i < steps; ++i) {
        const double throttle = i >= 150 ? -brake : std::clamp((8 - run.s.speed) * 5, -1.0, 1.0);
        run.last = single_track::step(k, run.s, run.pose, {throttle, steering}, dt);
        const double now = -run.course(); // turning right, positive
        const double lateral = run.s.speed * (now - course) / dt;
        course = now;
        out.last_slip = std::fabs(run.last.slip) * 180 / M_PI;
        out.most_slip = std::max(out.most_slip, out.last_slip);
        if (i > 0) {
            out.last_lateral = lateral;
            out.most_lateral = std::max(out.most_lateral, std::fabs(lateral));
        }
    }
    return out;
}

} // namespace

// At the limit robots/tenth.robot slides wide: the front tires let go first, the side-slip
// settles and stays bounded, the lateral acceleration saturates near μ·g, and a light brake
// in the bend lets the tail out a little and back. A hard brake at the limit still spins it.
TEST(SingleTrack, TheShippedSlidingCarSlidesWideAtTheLimit)
{
    Srobot_description robot;
    std::string error;
    ASSERT_TRUE(load_robot_description(ZURIDO_SOURCE_DIR "/robots/tenth.robot", robot, error)) << error;
    const Ssingle_track_constants& k = robot.single_track;
    const double mu_g = k.friction * single_track::g;
    const Limit_run held = at_the_limit(k, 0.16, 0);
    EXPECT_LT(held.most_slip, 10);
    EXPECT_NEAR(held.last_slip, 8, 1) << "it settles instead of turning ever further in";
    EXPECT_NEAR(held.last_lateral, 7.6, 0.3);
    for (const double steering : {0.3, 0.5, 1.0}) {
        SCOPED_TRACE(steering);
        const Limit_run harder = at_the_limit(k, steering, 0);
        EXPECT_LT(harder.most_slip, 25);
        EXPECT_LT(harder.last_lateral, 1.01 * mu_g);
        EXPECT_GT(harder.last_lateral, 0.6 * mu_g);
    }
    const Limit_run braked = at_the_limit(k, 0.16, 0.1);
    EXPECT_LT(braked.most_slip, 20);
    EXPECT_LT(braked.last_slip, 15) << "and back";
    EXPECT_GT(at_the_limit(k, 0.16, 0.3).most_slip, 45) << "a hard brake at the limit spins it, as the document says";
}
