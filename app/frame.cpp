// One frame of the simulator, as a list of named stages.
#include "app/app.h"

#include "sim/autopilot.h"
#include "sim/front_wheel_animator.h"
#include "sim/lidar_animator.h"
#include "sim/robot_animator.h"

#include <cmath>
#include <cwchar>

using namespace irr;

namespace {

// Driver's command is added to the autopilot's outside a 0.05 dead zone, then limited.
f32 blend(f32 pilot, f32 manual)
{
    if (std::fabs(static_cast<double>(manual)) > 0.05) {
        f32 sum = pilot + manual;
        if (sum > 1)
            sum = 1;
        else if (sum < -1)
            sum = -1;
        return sum;
    }
    return pilot;
}

const video::SColor sky(0, 200, 200, 255);

} // namespace

Sframe_commands Capp::command_robot(u32 now)
{
    check_lap_gate(now);
    read_joystick();

    f32 command[2] = {0, 0};
    if (autopilot && autopilot_enabled) {
        Sautopilot_input input;
        input.start = 0;
        input.time = now;
        input.left = lidar_left->distance;
        input.right = lidar_right->distance;
        input.front = lidar_front->distance;
        input.top = lidar_top->distance;
        input.speed = robot_animator->speed;
        input.manual_steering = manual_steering;
        input.manual_throttle = manual_throttle;
        autopilot->control(input, command);
    }
    const f32 steering_command = blend(command[0], manual_steering);
    const f32 throttle_command = blend(command[1], manual_throttle);

    const f32 a = robot_command_gain, b = wheel_steering_gain;
    robot_animator->throttle = robot_animator->throttle * (1 - a) + a * throttle_command;
    robot_animator->steering = (1 - a) * robot_animator->steering + a * steering_command;
    front_wheel_animator_1->steering = front_wheel_animator_1->steering * (1 - b) + b * steering_command;
    front_wheel_animator_2->steering = front_wheel_animator_2->steering * (1 - b) + b * steering_command;
    return {steering_command, throttle_command};
}

bool Capp::step_frame()
{
    if (!device->run())
        return false;
    const u32 now = device->getTimer()->getTime();

    const Sframe_commands c = command_robot(now);

    update_hud();

    driver->beginScene(true, true, sky);
    driver->setFog(sky, video::EFT_FOG_LINEAR, 8000, 16000, 0.01f, false, false);
    smgr->drawAll();

    if (lidar_overlay_visible) {
        // Made once: a frame draws without touching the heap.
        static const core::stringw left(L"Left"), right(L"Right"), front(L"Front"), top(L"Top");
        draw_lidar_view(lidar_left_node, 1, 0, left);
        draw_lidar_view(lidar_right_node, 1, 30, right);
        draw_lidar_view(lidar_front_node, 1, 60, front);
        draw_lidar_view(lidar_top_node, 2, 90, top);
    }
    draw_command_gauges(c.steering, c.throttle);
    draw_acceleration_gauge(robot_animator->acceleration, robot_animator->yaw_rate * robot_animator->speed);

    guienv->drawAll();
    driver->endScene();

    if (++fps_frame_counter == 60) {
        wchar_t caption[128];
        const wchar_t* name = driver->getName();
        std::swprintf(caption, 128, L"ZURido[%.64ls] FPS: %d", name ? name : L"", driver->getFPS());
        device->setWindowCaption(caption);
        fps_frame_counter = 0;
    }

    write_telemetry(now, c.steering, c.throttle);
    if (frame_observer)
        frame_observer(now, c);
    return true;
}

Sframe_commands Capp::step_simulation(u32 now)
{
    const Sframe_commands c = command_robot(now);
    // The pass drawAll runs before rendering, for the robot: its motion, wheels and lidars
    // run in their order. The track stands still and the cameras show nothing here, so their
    // nodes are left as they are.
    robot_node->OnAnimate(now);
    write_telemetry(now, c.steering, c.throttle);
    return c;
}
