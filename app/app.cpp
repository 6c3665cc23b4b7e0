/*
 * Builds the application around one engine device, drives it frame by frame and takes it down
 * again. Callers set the public options first, then call init, which creates the device, mounts
 * the archive, reads settings, track places and robot description from it, and builds the scene
 * from those. run then repeats step_frame until something ends it. When init fails it returns at
 * once and leaves what it had made to the destructor, which works from whatever is set.
 */
#include "app/app.h"

#include "base/console_text.h"

#include "app/platform.h"
#include "base/settings.h"
#include "sim/autopilot.h"
#include "sim/camera.h"
#include "world/stl_loader.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

using namespace irr;

int fps_frame_counter = 0;

namespace {

// The settings live until the process ends, past the application object.
std::unique_ptr<Csettings> process_settings;

void line(const char* text)
{
    console_write(std::string(text) + "\n");
}

} // namespace

Capp::Capp()
    : device(0), driver(0), smgr(0), filesystem(0), guienv(0), collision_manager(0), settings(0),
      font_small(0), font_large(0), running(false), lidar_overlay_visible(false), border_node(0),
      arch_node(0), black_line_node(0), white_line_node(0), green_line_node(0), red_line_node(0),
      ground_node(0), maya_camera(0), onboard_camera(0), onboard_camera_animator(0), hud_speed_unit(0),
      hud_speed(0), hud_lap1_label(0), hud_lap1_time(0), hud_lap2_label(0), hud_lap2_time(0),
      hud_lap3_label(0), hud_lap3_time(0), hud_best_label(0), hud_best_time(0)
{
    // Zeroed axes read as centred, so read_joystick gives no command before the first joystick
    // event arrives.
    std::memset(&joystick_state, 0, sizeof joystick_state);
}

Capp::~Capp()
{
    running = false;
    // The picture renderer was made from this device's driver and scene manager, so it has to go
    // while they still exist.
    pictures.reset();
    if (device) {
        device->closeDevice();
        device->drop();
        device = 0;
        if (robot.telemetry_file) {
            robot.telemetry_file->drop();
            robot.telemetry_file = 0;
        }
    }
    if (console_device_output)
        std::fclose(console_device_output);
    // Closed last, since the twin devices write to these files; every twin must have been dropped
    // by now.
    for (std::FILE* out : twin_outputs_)
        std::fclose(out);
}

const video::SColor Capp::sky(0, 200, 200, 255);

namespace {

// The engine's console device with the software driver: no window, no display. It would write
// terminal codes to its output and take the stop signals; give it nowhere to write (`out`,
// for the caller to close after the device) and keep ours.
IrrlichtDevice* create_console_device(SIrrlichtCreationParameters params, core::dimension2du size, std::FILE*& out)
{
    params.DeviceType = EIDT_CONSOLE;
    params.DriverType = video::EDT_BURNINGSVIDEO;
    params.WindowSize = size;
    params.Bits = 32;
    out = std::fopen("/dev/null", "w");
    // The console device takes its output stream through the window handle field.
    params.WindowId = out;
    struct sigaction signals[3];
    const int handled[3] = {SIGINT, SIGTERM, SIGABRT};
    // With a null new action, sigaction just reads the current handler, so the three can be put
    // back once the device has installed its own.
    for (int i = 0; i < 3; ++i)
        sigaction(handled[i], nullptr, &signals[i]);
    IrrlichtDevice* made = createDeviceEx(params);
    for (int i = 0; i < 3; ++i)
        sigaction(handled[i], &signals[i], nullptr);
    return made;
}

} // namespace

bool Capp::init(video::E_DRIVER_TYPE driver_type)
{
    // The receiver is given at creation so that the engine's own start-up log already reaches
    // OnEvent (and standard error) instead of mixing with our console lines.
    SIrrlichtCreationParameters params;
    params.DriverType = driver_type;
    params.WindowSize = core::dimension2du(1800, 1000);
    params.Bits = 16;
    params.Fullscreen = false;
    params.Stencilbuffer = false;
    params.Vsync = false;
    params.EventReceiver = this;
    const bool offscreen = driver_type == video::EDT_BURNINGSVIDEO;
    std::FILE* console_out = nullptr;
    device = offscreen ? create_console_device(params, offscreen_size, console_out) : createDeviceEx(params);
    // Stored before the null check, so the destructor closes the stream even when no device could
    // be made.
    console_device_output = console_out;
    if (!device)
        return false;
    offscreen_ = offscreen;

    device->setWindowCaption(L"ZURido");
    device->setResizable(false);
    device->setEventReceiver(this);

    driver = device->getVideoDriver();
    smgr = device->getSceneManager();
    guienv = device->getGUIEnvironment();
    collision_manager = smgr->getSceneCollisionManager();
    filesystem = device->getFileSystem();

    CLargeBinarySTLMeshFileLoader* loader = new CLargeBinarySTLMeshFileLoader();
    smgr->addExternalMeshLoader(loader);
    // The scene manager holds its own reference, so this gives up the one from new. Loaders added
    // later are asked first, which puts this one ahead of the engine's own STL loader.
    loader->drop();

    console_write("load pak ...");
    // Mounted before anything is looked up: the settings, the robot entry and the fonts below are
    // found by bare name through this file system.
    if (!filesystem->addFileArchive(archive_path.c_str()))
        return false;
    line(" [OK]");

    line("load settings ...");
    process_settings.reset(new Csettings(device, core::stringw(archive_entry::settings).c_str()));
    settings = process_settings.get();
    if (!settings->load())
        return false;
    line("load settings ... [OK]");

    // A track whose places cannot be read would start the robot in the wrong place.
    if (placement.load(device) == Cplacement::refused)
        return false;
    // Has to precede build_robot and create_cameras, which take the ride height and the camera
    // mount from the description.
    if (!load_robot())
        return false;

    font_small = guienv->getFont("font20.png");
    font_large = guienv->getFont("font68.png");

    // On failure joystick_infos stays empty, and read_joystick then leaves the manual commands
    // alone.
    if (device->activateJoysticks(joystick_infos)) {
        console_printf("Joystick support is enabled and %u joystick(s) are present.\n", joystick_infos.size());
        for (u32 i = 0; i < joystick_infos.size(); ++i) {
            const SJoystickInfo& j = joystick_infos[i];
            console_printf("Joystick %u:\n", i);
            console_printf("\tName: '%s'\n", console_text(j.Name.c_str()).c_str());
            console_printf("\tAxes: %u\n", j.Axes);
            console_printf("\tButtons: %u\n", j.Buttons);
            const char* hat = j.PovHat == SJoystickInfo::POV_HAT_PRESENT  ? "present"
                              : j.PovHat == SJoystickInfo::POV_HAT_ABSENT ? "absent"
                                                                          : "unknown";
            console_printf("\tHat is: %s\n", hat);
        }
    } else {
        line("Joystick support is not enabled.");
    }

    build_track();
    // Before create_cameras, which hands robot.robot_node to the on-board camera's animator.
    build_robot();
    create_cameras();
    create_hud();
    pictures.reset(new Cpicture_renderer(driver, smgr));
    // After create_cameras, because frame_whole_track may push the fog out: with the farthest
    // corner at 12000 mm, the default 8000 to 16000 becomes 12000 to 24000.
    pictures->set_sky(sky, fog_start, fog_end);

    // The result is ignored on purpose: a run without telemetry is still a run, and open_telemetry
    // has printed the reason.
    if (!defer_telemetry)
        open_telemetry();

    int code = 0;
    if (!start_socket_library(code)) {
        console_printf("WSAStartup failed:%d\n", code);
        line("");
        return false;
    }
    return true;
}

IrrlichtDevice* Capp::twin_device(core::dimension2du size)
{
    if (!offscreen_ || !device)
        return nullptr;
    // It shares the engine's log (and so its receiver): quiet while it starts, as before after.
    ILogger* log = device->getLogger();
    // The level in the creation parameters lands on the shared log, so without saving and
    // restoring it the main device would fall silent too.
    const ELOG_LEVEL level = log->getLogLevel();
    SIrrlichtCreationParameters params;
    params.EventReceiver = this;
    params.LoggingLevel = ELL_NONE;
    std::FILE* out = nullptr;
    IrrlichtDevice* twin = create_console_device(params, size, out);
    log->setLogLevel(level);
    if (out)
        twin_outputs_.push_back(out);
    return twin;
}

bool Capp::open_telemetry()
{
    if (telemetry_path.empty())
        return false;
    // The false means no appending: an existing file at this path is emptied.
    robot.telemetry_file = filesystem->createAndWriteFile(telemetry_path.c_str(), false);
    if (robot.telemetry_file)
        return true;
    // Copied first, since the console calls below may change errno.
    const int err = errno;
    console_printf("Telemetry is off: cannot create %s (%s).\n", console_text(telemetry_path).c_str(), std::strerror(err));
    return false;
}

bool Capp::load_robot()
{
    std::string error;
    Srobot_description description = design_robot();
    // A path given by the caller is final: if it is refused, neither the archive's robot nor the
    // design's takes its place.
    if (!robot_path.empty()) {
        if (!load_robot_description(robot_path, description, error)) {
            console_printf("Robot description refused: %s\n", console_text(error).c_str());
            return false;
        }
        robot.describe(std::make_shared<const Srobot_description>(std::move(description)));
        return true;
    }
    const char* const name = archive_entry::robot;
    if (!filesystem->existFile(name))
        return true;
    io::IReadFile* file = filesystem->createAndOpenFile(name);
    std::string text;
    // The limit is inclusive: 1048576 bytes are read, one more is refused.
    if (file && file->getSize() <= (1 << 20)) {
        text.resize(static_cast<size_t>(file->getSize()));
        if (file->read(&text[0], static_cast<u32>(text.size())) != static_cast<s32>(text.size()))
            text.clear(), error = std::string(name) + ": cannot be read";
    } else {
        error = std::string(name) + (file ? ": larger than 1 MB" : ": cannot be read");
    }
    if (file)
        file->drop();
    // A read error skips the parser and so keeps its own message; otherwise the parser supplies
    // the error printed below.
    if (error.empty() && parse_robot_description(text, name, description, error)) {
        if (!description.design)
            description.name = "robot";
        robot.describe(std::make_shared<const Srobot_description>(std::move(description)));
        return true;
    }
    console_printf("Robot description refused: %s\n", console_text(error).c_str());
    return false;
}

void Capp::set_autopilot(Cautopilot* pilot) { robot.autopilot = pilot; }

void Capp::build_robot()
{
    Srobot_start at;
    // For a robot other than the design's, the design's 25 mm is swapped for its own ride: a
    // placed height of 25 with a ride of 40 gives 25 - 25 + 40 = 40.
    at.position = placement.robot.position;
    // The track places the design's chassis, 25 mm up; another robot rides at its own height.
    if (!robot.description().design)
        at.position.Y = static_cast<f32>(at.position.Y - 25.0 + robot.description().ride);
    at.rotation_y = placement.robot.rotation_y;
    robot.build(smgr, driver->getTexture("black.bmp"), collision_manager, at, robot.described());
}

void Capp::check_lap_gate(u32 now) { robot.check_lap_gate(now, lap_gate_node); }

void Capp::reset_robot(u32 now) { robot.reset_to_start(now); }

void Capp::run()
{
    if (!device)
        return;
    running = true;
    irr::ITimer* timer = device->getTimer();
    // With a fixed step the clock must stand still between frames, or real time would add to it.
    // At 20 ms a step, frames see 1020, 1040, 1060 however long each takes.
    if (frame_step_ms)
        timer->stop();
    for (;;) {
        if (frame_step_ms)
            timer->setTime(timer->getTime() + frame_step_ms);
        if (!step_frame())
            break;
        // A stop request (SIGINT, SIGTERM) ends the run like a closed window.
        if (stop_requested())
            break;
        // Yields the processor briefly; false keeps the engine's timer from being paused
        // meanwhile.
        device->sleep(1, false);
        // Clearing running during a frame ends the loop here, after that frame is complete.
        if (!running)
            break;
    }
}
