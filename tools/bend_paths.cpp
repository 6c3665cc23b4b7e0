// The paths of a car entering a bend at rising speeds, for each motion model: the design's
// robot and the sliding 1:10 car. Prints CSV (robot, entry speed, time, x, z, side-slip) for
// tools/bend_paths.py to draw. The same animator and the same command smoothing as a run.
#include "sim/motion_kind.h"
#include "sim/robot_animator.h"
#include "sim/robot_description.h"

#include <cstdio>
#include <string>

using namespace irr;

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: bend_paths ROBOTS_DIR\n");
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
