// Function keys, the configured joystick and the engine's log.
#include "app/app.h"
#include "base/console_text.h"
#include "app/race.h"
#include "app/replay.h"

#include "base/settings.h"
#include "sim/autopilot.h"
#include "sim/on_board_camera_animator.h"
#include "sim/robot_animator.h"

#include <cmath>
#include <cstdio>

using namespace irr;

namespace {

// The axis position as a command; an index outside the six axes reads as centred.
f32 axis_command(const SEvent::SJoystickEvent& state, s32 axis, f32 divisor)
{
    if (axis < 0 || axis >= SEvent::SJoystickEvent::NUMBER_OF_AXES)
        return 0;
    // The divisor scales and may flip the sign: 16384 / 32767 is about 0.5, while with the
    // throttle's -32767 an axis at -32767 gives 1.
    f32 value = static_cast<f32>(state.Axis[axis]) / divisor;
    // A dead zone, since a stick at rest seldom reads exactly zero: 1600 gives 0.049 and becomes
    // 0, 1700 gives 0.052 and passes unchanged.
    if (std::fabs(value) < 0.05f)
        value = 0;
    return value;
}

} // namespace

bool Capp::OnEvent(const SEvent& event)
{
    switch (event.EventType) {
    case EET_LOG_TEXT_EVENT:
        // Keep the engine's log off standard output, which carries the program's own lines.
        // It names files, which may come from the command line: escaped as every outside text.
        if (engine_log)
            engine_log(console_text(event.LogEvent.Text ? event.LogEvent.Text : "") + "\n");
        else
            console_error(event.LogEvent.Text ? event.LogEvent.Text : "");
        return true;

    case EET_JOYSTICK_INPUT_EVENT:
        if (settings && event.JoystickEvent.Joystick == settings->get_int(L"joystick:device"))
            joystick_state = event.JoystickEvent;
        return false;

    case EET_KEY_INPUT_EVENT: {
        if (!event.KeyInput.PressedDown || !device)
            return false;
        // A replay drives nothing: its own keys, and the views as in a live session.
        if (replay) {
            const EKEY_CODE k = event.KeyInput.Key;
            if (k == KEY_F2 || k == KEY_F3 || k == KEY_F4 || replay->key(k))
                return false;
        }
        switch (event.KeyInput.Key) {
        case KEY_F2:
            reset_robot(device->getTimer()->getTime());
            break;
        case KEY_F3:
            if (!autopilot_linked && !robot.description().drivable_by_builtin()) {
                console_printf("The built-in autopilot cannot drive this robot: it has neither beams named left and "
                            "right nor a scanner.\n");
                break;
            }
            robot.engage_autopilot(device->getTimer()->getTime());
            if (race)
                race->engage_all(device->getTimer()->getTime());
            break;
        case KEY_F4:
            robot.disengage_autopilot();
            break;
        case KEY_F5:
            lidar_overlay_visible = !lidar_overlay_visible;
            break;
        case KEY_F6:
            next_corner_camera();
            break;
        case KEY_F10:
            if (smgr && maya_camera)
                smgr->setActiveCamera(maya_camera);
            break;
        case KEY_F11:
            if (!smgr || !onboard_camera)
                break;
            // In a race, F11 on the on-board view rides on the next robot.
            if (race && race->size() > 1 && smgr->getActiveCamera() == onboard_camera && onboard_camera_animator) {
                onboard_robot = (onboard_robot + 1) % race->size();
                onboard_camera_animator->followed_node = race->robot(onboard_robot).robot_node;
            }
            if (replay && replay->size() > 1 && smgr->getActiveCamera() == onboard_camera && onboard_camera_animator) {
                onboard_robot = (onboard_robot + 1) % replay->size();
                onboard_camera_animator->followed_node = replay->robot(onboard_robot).robot->robot_node;
            }
            smgr->setActiveCamera(onboard_camera);
            break;
        default:
            break;
        }
        return false;
    }
    default:
        return false;
    }
}

void Capp::read_joystick()
{
    if (joystick_infos.empty() || !settings)
        return;
    robot.manual_steering = axis_command(joystick_state, settings->get_int(L"joystick:direction"), 32767.0f);
    robot.manual_throttle = axis_command(joystick_state, settings->get_int(L"joystick:throttle"), -32767.0f);
}
