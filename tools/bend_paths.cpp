// The paths of a car entering a bend at rising speeds, for each motion model: the design's
// robot and the sliding 1:10 car. Prints CSV (robot, entry speed, time, x, z, side-slip) for
// tools/bend_paths.py to draw. The same animator and the same command smoothing as a run.
// With --limit, a sliding car held at the limit in a bend, braked there.
#include "base/console_text.h"
#include "sim/motion_kind.h"
#include "sim/robot_animator.h"
#include "sim/robot_description.h"
#include "sim/single_track.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

using namespace irr;

namespace {

// A sliding car held at 8 m/s (the throttle as needed) with steering 0.16 for 1.5 s, then
// braking 0.1 in the bend for 1.5 s: its side-slip and lateral acceleration every 0.25 s, and
// the most of each.
int at_the_limit(const char* path)
{
    Srobot_description robot;
    std::string error;
    if (!load_robot_description(path, robot, error) || robot.motion_kind != "single_track") {
        std::fprintf(stderr, "bend_paths: %s\n",
                     console_text(error.empty() ? std::string(path) + ": not a sliding car (motion single_track)" : error)
                         .c_str());
        return 1;
    }
    std::printf("time_s,speed_m_s,slip_deg,lateral_m_s2\n");
    Ssingle_track_state s;
    s.speed = 8;
    Sground_pose pose;
    double course = 0, most_slip = 0, most_lateral = 0;
    for (int i = 0; i < 300; ++i) {
        const double throttle = i >= 150 ? -0.1 : std::clamp((8 - s.speed) * 5, -1.0, 1.0);
        const Ssingle_track_report r = single_track::step(robot.single_track, s, pose, {throttle, 0.16}, 0.01);
        const double now = -(pose.heading * 3.14159265358979323846 / 180 - r.slip); // the velocity's, turning right
        const double lateral = s.speed * (now - course) / 0.01;
        course = now;
        most_slip = std::max(most_slip, std::fabs(r.slip) * 57.29577951308232);
        if (i)
            most_lateral = std::max(most_lateral, std::fabs(lateral));
        if ((i + 1) % 25 == 0)
            std::printf("%.2f,%.2f,%.1f,%.2f\n", (i + 1) / 100.0, s.speed, r.slip * 57.29577951308232, lateral);
    }
    std::printf("# most side-slip %.1f deg, most lateral acceleration %.2f m/s2\n", most_slip, most_lateral);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--limit")
        return at_the_limit(argv[2]);
    if (argc != 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: bend_paths ROBOTS_DIR\n       bend_paths --limit ROBOT_FILE\n");
        return 2;
    }
    std::printf("robot,entry_m_s,time_s,x_m,z_m,slip_deg\n");
    for (const char* name : {"design", "tenth"}) {
        Srobot_description robot;
        std::string error;
        if (!load_robot_description(std::string(argv[1]) + "/" + name + ".robot", robot, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        for (const double entry : {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}) {
            Smotion_state state;
            Crobot_animator car(&state);
            car.motion = robot.motion;
            if (const Smotion_kind* kind = motion_kind(robot.motion_kind); kind && kind->step) {
                car.kind = kind;
                car.robot = &robot;
            }
            core::vector3df position, rotation;
            car.hold_pose(&position, &rotation);
            car.speed = static_cast<f32>(entry * 1000);
            // Already moving at the entry speed (no run-up from rest): straight for 0.3 s,
            // then the same steering command; the throttle holds the speed.
            const f32 gain = robot.motion.command_gain;
            for (u32 t = 10; t <= 2500; t += 10) {
                const f32 steering = t > 300 ? 0.7f : 0.0f;
                const f32 error_mm_s = static_cast<f32>(entry * 1000) - car.speed;
                const f32 wanted = error_mm_s * 0.05f;
                const f32 throttle = wanted > 1 ? 1 : wanted < -1 ? -1 : wanted;
                car.throttle = (1 - gain) * car.throttle + gain * throttle;
                car.steering = (1 - gain) * car.steering + gain * steering;
                car.animateNode(nullptr, t);
                std::printf("%s,%.0f,%.2f,%.4f,%.4f,%.3f\n", name, entry, t / 1000.0, position.X / 1000.0,
                            position.Z / 1000.0, state.slip * 57.29577951308232);
            }
        }
    }
    return 0;
}
