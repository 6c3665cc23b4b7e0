// Runs the real program in a window on a private X server (Xvfb): start it in a scratch
// folder, wait for its window, press keys, take screenshots, close it as a user does, and
// collect its output and exit code.
#pragma once

#include "support/scratch.h"

#include <string>
#include <vector>
#include <sys/types.h>

namespace test_support {

struct Window_geometry {
    int width = 0, height = 0;
};

class Window_session {
public:
    /// Starts a private X server; `ok()` tells whether it came up.
    Window_session();
    ~Window_session();

    bool ok() const { return display_ >= 0; }
    /// Xvfb is not installed here (a user's machine without it): window tests skip.
    static bool xvfb_missing();
    /// The scratch folder the program runs in.
    const Scratch_dir& dir() const { return dir_; }
    /// Puts the built archive into the scratch folder.
    void add_archive();

    /// Puts the archive in place, starts the program with `args` and waits for its window. A
    /// server that cannot be reached is started again, before or after the program tried.
    bool launch(const std::vector<std::string>& args = {});
    /// Starts the program with `args`; true once it runs.
    bool start(const std::string& program = ZURIDO_BINARY, const std::vector<std::string>& args = {});
    /// Waits up to `seconds` for a top-level window whose title starts with `prefix`; gives up
    /// at once when the program ends.
    bool wait_for_window(const std::string& prefix = "ZURido", double seconds = 120);
    /// The program is still running (else its exit code is kept for `wait_exit`).
    bool running();
    /// Title of the program's window, empty when there is none.
    std::string title() const;
    Window_geometry geometry() const;
    /// Top-left corner of the window's contents on the screen.
    void origin(int& x, int& y) const;
    /// Presses and releases a key through xdotool (names as xdotool takes them: F3, ...).
    bool key(const std::string& name);
    /// Screenshot of the whole screen to a PNG file.
    bool screenshot(const std::string& png_path);
    /// Asks the window to close (WM_DELETE_WINDOW), as a window manager does.
    bool close_window();
    /// Ends the X server abruptly, as a crash would (tests of the harness's recovery).
    void kill_server();
    /// Sends a signal to the program.
    void signal(int sig);
    /// Waits for the program to end; its exit code, or -1 after `seconds`, or 128+signal.
    int wait_exit(double seconds = 20);

    std::string stdout_text() const;
    std::string stderr_text() const;
    /// The program's output and errors and the X server's log, to say why something failed.
    std::string why() const;
    std::string display_name() const { return ":" + std::to_string(display_); }

private:
    /// Starts (or starts again) the private server and waits for its word that it is ready.
    bool start_server();
    void stop_server(int sig);
    bool server_reachable() const;
    unsigned long find_window(const std::string& prefix) const;

    Scratch_dir dir_;
    int display_ = -1;
    pid_t xvfb_ = -1;
    pid_t program_ = -1;
    unsigned long window_ = 0;
    int exit_code_ = -1;
    int servers_started_ = 0;
};

/// Skips a window test where Xvfb is not installed; fails it, saying why, where it is but
/// could not be started.
#define ZURIDO_REQUIRE_X(session)                                                    \
    do {                                                                             \
        if (!(session).ok() && test_support::Window_session::xvfb_missing())         \
            GTEST_SKIP() << "Xvfb is not installed";                                 \
        ASSERT_TRUE((session).ok()) << "Xvfb did not start:\n" << (session).why(); \
    } while (0)

/// Pixel of a PNG file, as 0xAARRGGBB; 0 when the file cannot be read.
struct Png_image {
    explicit Png_image(const std::string& path);
    ~Png_image();
    bool ok() const { return image != nullptr; }
    unsigned pixel(int x, int y) const;
    int width() const;
    int height() const;

    void* image = nullptr;
    void* device = nullptr;
};

} // namespace test_support
