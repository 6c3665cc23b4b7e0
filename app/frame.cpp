// One frame of the simulator, as a list of named stages.
#include "app/app.h"
#include "app/race.h"
#include "app/replay.h"

#include "base/console_text.h"
#include "sim/autopilot.h"
#include "sim/camera.h"
#include "sim/front_wheel_animator.h"
#include "sim/lidar_animator.h"
#include "sim/robot_animator.h"

#include <algorithm>
#include <cmath>
#include <cwchar>

using namespace irr;

Sframe_commands Capp::command_robot(u32 now)
{
    check_lap_gate(now);
    read_joystick();
    return robot.command(now);
}

bool Capp::step_frame()
{
    if (!device->run())
        return false;
    const u32 now = device->getTimer()->getTime();

    // A replay places the robots where their runs had them; nothing is simulated.
    const Sframe_commands c = replay ? replay->frame(now) : command_robot(now);
    if (race)
        race->command_others(now);

    update_hud();

    driver->beginScene(true, true, sky);
    // Into its own target before the scene, which then sets its camera again.
    video::ITexture* corner = corner_camera >= 0 ? draw_corner_picture() : nullptr;
    driver->setFog(sky, video::EFT_FOG_LINEAR, fog_start, fog_end, 0.01f, false, false);
    // Every robot's motion and sensors, the stage the design's drawing pass ran them in, but
    // by the robots' own step, as the runner's: the drawing then only draws them (and the
    // cameras follow). A replay places its robots instead.
    if (!replay) {
        robot.move_and_measure(now);
        if (race)
            race->move_others(now);
    }
    smgr->drawAll();

    if (lidar_overlay_visible)
        draw_race_line();
    if (lidar_overlay_visible && replay) {
        draw_recorded_sensors();
    } else if (lidar_overlay_visible) {
        // Made once: a frame draws without touching the heap.
        static const core::stringw left(L"Left"), right(L"Right"), front(L"Front"), top(L"Top");
        if (robot.description().design) {
            draw_lidar_view(robot.lidar_left_node, 1, 0, left);
            draw_lidar_view(robot.lidar_right_node, 1, 30, right);
            draw_lidar_view(robot.lidar_front_node, 1, 60, front);
            draw_lidar_view(robot.lidar_top_node, 2, 90, top);
        } else {
            draw_described_sensors();
        }
    }
    draw_command_gauges(c.steering, c.throttle);
    draw_acceleration_gauge(robot.robot_animator->acceleration, robot.robot_animator->yaw_rate * robot.robot_animator->speed);

    guienv->drawAll();
    if (corner)
        show_corner_picture(corner);
    if (race)
        draw_standings();
    if (replay)
        draw_replay();
    driver->endScene();

    if (++fps_frame_counter == 60) {
        wchar_t caption[128];
        const wchar_t* name = driver->getName();
        std::swprintf(caption, 128, L"ZURido[%.64ls] FPS: %d", name ? name : L"", driver->getFPS());
        device->setWindowCaption(caption);
        fps_frame_counter = 0;
    }

    robot.write_telemetry(now, c.steering, c.throttle);
    if (race)
        race->finish_frame(now);
    if (frame_observer)
        frame_observer(now, c);
    return true;
}

Sframe_commands Capp::step_simulation(u32 now)
{
    // The joystick first: the lap gate does not read it.
    read_joystick();
    return robot.step(now, lap_gate_node);
}

// The robot whose cameras the corner shows: the one the on-board camera rides on.
static Crobot& ridden(Capp& app)
{
    return app.race && app.onboard_robot < app.race->size() ? app.race->robot(app.onboard_robot)
                                                            : app.robot;
}

void Capp::next_corner_camera()
{
    const int cameras = static_cast<int>(ridden(*this).description().cameras.size());
    if (!cameras) {
        corner_camera = -1;
        console_printf("This robot has no camera.\n");
        return;
    }
    corner_camera = corner_camera + 1 < cameras ? corner_camera + 1 : -1;
}

video::ITexture* Capp::draw_corner_picture()
{
    Crobot& r = ridden(*this);
    if (!pictures || corner_camera >= static_cast<int>(r.description().cameras.size()))
        return nullptr;
    const Scamera_description& c = r.description().cameras[static_cast<size_t>(corner_camera)];
    return pictures->draw(camera_view(r.robot_node, c), c.width, c.height);
}

void Capp::show_corner_picture(video::ITexture* picture)
{
    Crobot& r = ridden(*this);
    if (corner_camera < 0 || corner_camera >= static_cast<int>(r.description().cameras.size()))
        return;
    const Scamera_description& c = r.description().cameras[static_cast<size_t>(corner_camera)];
    // Whole pixels, at least 320 wide where the screen has room.
    const core::dimension2du screen = driver->getScreenSize();
    int scale = std::max(1, 320 / c.width);
    while (scale > 1 && (c.width * scale > static_cast<int>(screen.Width) / 3 || c.height * scale > static_cast<int>(screen.Height) / 2))
        --scale;
    const int w = c.width * scale, h = c.height * scale;
    const int x = static_cast<int>(screen.Width) - w - 10, y = static_cast<int>(screen.Height) - h - 40;
    driver->draw2DImage(picture, core::recti(x, y, x + w, y + h), core::recti(0, 0, c.width, c.height));
    if (font_small) {
        const core::stringw text = core::stringw(L"Camera ") + core::stringw(c.name.c_str());
        font_small->draw(text, core::recti(x, y + h + 4, x + w, y + h + 34), video::SColor(255, 255, 255, 255));
    }
}
