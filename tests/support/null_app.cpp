/*
 * Starts the application inside a scratch folder and drives it frame by frame on a stopped clock
 * that the caller sets. Start-up must have succeeded before time is set or frames are run, and
 * neither may follow a shutdown, which destroys the application.
 */
#include "support/console_capture.h"
#include "support/null_app.h"

#include <gtest/gtest.h>

using namespace irr;

namespace test_support {

Null_app::Null_app(const std::string& archive, const std::function<void(const Scratch_dir&)>& prepare,
                   const std::string& robot, video::E_DRIVER_TYPE driver)
{
    if (!archive.empty())
        copy_file(archive, dir_.file("sim.pk3"));
    if (prepare)
        prepare(dir_);
    // Entered once the archive and `prepare` have filled the folder, and before the application
    // exists, so that its relative paths resolve here.
    cwd_.reset(new Working_dir(dir_.path()));
    app_.reset(new Capp());
    app_->robot_path = robot;
    app_->offscreen_size = core::dimension2du(320, 240);
    {
        Console_capture console;
        started_ = app_->init(driver);
        init_output_ = console.take();
    }
    if (started_) {
        app_->set_autopilot(&pilot_);
        app_->device->getTimer()->stop();
        set_time(0);
    }
}

Null_app::~Null_app()
{
    // The application goes while the scratch folder is still the working directory; `dir_`,
    // declared first, is destroyed last and removes the folder.
    shutdown();
    cwd_.reset();
}

void Null_app::shutdown()
{
    // The engine timer is process-wide: leave it running for whoever comes next.
    if (app_ && app_->device && started_)
        app_->device->getTimer()->start();
    app_.reset();
}

void Null_app::set_time(u32 t)
{
    now_ = t;
    app_->device->getTimer()->setTime(t);
}

bool Null_app::frame(u32 dt)
{
    set_time(now_ + dt);
    return app_->step_frame();
}

void Null_app::post(const SEvent& event) { app_->device->postEventFromUser(event); }

void Null_app::press(EKEY_CODE key, bool release)
{
    SEvent e = {};
    e.EventType = EET_KEY_INPUT_EVENT;
    e.KeyInput.Key = key;
    e.KeyInput.PressedDown = true;
    post(e);
    if (release) {
        e.KeyInput.PressedDown = false;
        post(e);
    }
}

} // namespace test_support
