// The real application on the engine's null driver, in a scratch folder, with a stopped
// engine timer that the test advances.
#pragma once

#include "app/app.h"
#include "sim/autopilot.h"
#include "support/scratch.h"

#include <functional>
#include <memory>
#include <string>

namespace test_support {

class Null_app {
public:
    /// `archive` defaults to the built one; a test may pass its own. `prepare` runs in the
    /// scratch folder before start-up.
    explicit Null_app(const std::string& archive = built_archive(),
                      const std::function<void(const Scratch_dir&)>& prepare = nullptr,
                      const std::string& robot = "", irr::video::E_DRIVER_TYPE driver = irr::video::EDT_NULL);
    ~Null_app();

    bool started() const { return started_; }
    Capp& app() { return *app_; }
    irr::u32 now() const { return now_; }
    /// Sets the engine time to `t` ms (the timer stays stopped).
    void set_time(irr::u32 t);
    /// Advances the time by `dt` ms and runs one frame.
    bool frame(irr::u32 dt);
    /// Posts a key press (and release) through the engine.
    void press(irr::EKEY_CODE key, bool release = true);
    void post(const irr::SEvent& event);
    const Scratch_dir& dir() const { return dir_; }
    /// What start-up printed on standard output.
    const std::string& init_output() const { return init_output_; }
    /// Destroys the application (closing the telemetry file); the folder stays.
    void shutdown();

private:
    Scratch_dir dir_;
    std::unique_ptr<Working_dir> cwd_;
    std::unique_ptr<Capp> app_;
    Cbasic_autopilot pilot_;
    bool started_ = false;
    std::string init_output_;
    irr::u32 now_ = 0;
};

} // namespace test_support
