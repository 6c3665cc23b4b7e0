/*
 * Runs a program under a private Xvfb server and watches it from outside through X calls, child
 * processes and files in the scratch folder. The constructor brings the server up; start() forks
 * the program onto its display, and wait_for_window() stores the window that the title, geometry,
 * key and close calls then use. Process ids are -1 when there is nothing to signal or reap, and
 * running() is where the program's exit code is collected. X queries open and close their own
 * connection, so none outlives a server that is started again. Png_image reads the screenshots
 * back.
 */
#include "support/window_session.h"

#include "support/null_device.h"

#include <irrlicht.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <algorithm>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace test_support {

namespace {

// Asks every 50 ms. The extra call after the deadline counts a condition that came true during the
// last sleep.
bool wait_until(double seconds, const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// Runs a tool to its end with its output thrown away. Gives its exit code, 127 when it cannot be
// executed, or -1 when a signal ended it, so a caller comparing with 0 sees each of these as
// failure.
int run_command(const std::vector<std::string>& args, const std::string& display)
{
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("DISPLAY", display.c_str(), 1);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Not exit(): that would run the test process's exit handlers and flush its copied output
        // buffers a second time from the child.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Prefers the UTF-8 title and falls back to the older WM_NAME when that property is absent, of
// another type or empty.
std::string window_name(Display* d, Window w)
{
    std::string name;
    Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success && data) {
        name.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        if (!name.empty())
            return name;
    }
    char* plain = nullptr;
    if (XFetchName(d, w, &plain) && plain) {
        name = plain;
        XFree(plain);
    }
    return name;
}

// Depth first, a window before its children, and the first match wins; 0 means none. rfind with
// position 0 can match only at the start, which makes it a prefix test.
Window search(Display* d, Window w, const std::string& prefix)
{
    if (window_name(d, w).rfind(prefix, 0) == 0)
        return w;
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n))
        return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i)
        found = search(d, children[i], prefix);
    if (children)
        XFree(children);
    return found;
}

// Xlib's default handler ends the process on an error. A window may vanish between being listed
// and being asked for its name, and that must not end the test.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

void append_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; }

} // namespace

Window_session::Window_session()
{
    XSetErrorHandler(ignore_x_errors);
    start_server();
}

// Reaps the server as well, so no zombie is left, and a second call does nothing. display_ is left
// as it was; kill_server() needs it afterwards.
void Window_session::stop_server(int sig)
{
    if (xvfb_ > 0) {
        kill(xvfb_, sig);
        waitpid(xvfb_, nullptr, 0);
        xvfb_ = -1;
    }
}

bool Window_session::start_server()
{
    stop_server(SIGTERM);
    display_ = -1;
    // A display number of our own: servers that probe for a free number at the same moment
    // can take each other's socket away when tests run side by side.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Gives 100 to 899. With process id 1000 the first try is 100 + 7000 % 800 = 700. If that
        // number is locked the next is 100 + 7131 % 800 = 831; if a server was started on it and
        // failed, the 17 is added too and the next is 848.
        const int number = 100 + static_cast<int>((getpid() * 7 + attempt * 131 + servers_started_ * 17) % 800);
        if (access(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), F_OK) == 0)
            continue;
        int ready[2];
        if (pipe(ready) != 0)
            return false;
        xvfb_ = fork();
        if (xvfb_ == 0) {
            close(ready[0]);
            const int log = open(dir_.file("xvfb.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(log, 1);
            dup2(log, 2);
            const std::string name = ":" + std::to_string(number), fd = std::to_string(ready[1]);
            // -displayfd: the server writes its number there once it takes connections.
            // No reset when the last client leaves: a program connecting during one is refused.
            execlp("Xvfb", "Xvfb", name.c_str(), "-displayfd", fd.c_str(), "-noreset", "-screen", "0", "1920x1080x24",
                   "-nolisten", "tcp", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Leaves the server's side as the write end that counts: when Xvfb ends, read() returns 0
        // and the loop stops. With this copy open, a dead server would be waited for until the
        // deadline.
        close(ready[1]);
        if (xvfb_ < 0) {
            close(ready[0]);
            return false;
        }
        ++servers_started_;
        // Wait for the server's word, or for its end (its number was taken, or it failed).
        // No deadline but a generous one: a loaded machine can take long to start it.
        std::string said;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p = {ready[0], POLLIN, 0};
            // Waits in slices of a second so that the deadline is looked at again even when the
            // server stays silent.
            if (poll(&p, 1, 1000) <= 0)
                continue;
            char buf[32];
            const ssize_t n = read(ready[0], buf, sizeof buf);
            if (n <= 0)
                break;
            // The number may arrive in pieces, so the text is gathered until its newline; only the
            // newline counts, as the number is already known.
            said.append(buf, static_cast<size_t>(n));
        }
        close(ready[0]);
        if (said.find('\n') != std::string::npos) {
            display_ = number;
            return true;
        }
        stop_server(SIGTERM);
        if (xvfb_missing())
            return false; // nothing to try again
    }
    return false;
}

// ok() only says that a number was assigned; connecting shows that the server still answers.
// Because of -noreset, closing this connection does not reset it.
bool Window_session::server_reachable() const
{
    Display* d = ok() ? XOpenDisplay(display_name().c_str()) : nullptr;
    if (d)
        XCloseDisplay(d);
    return d != nullptr;
}

// The program goes before its server, and by SIGKILL, so that the wait cannot hang on a program
// that ignores gentler signals. dir_ is destroyed after this body, when both have ended.
Window_session::~Window_session()
{
    if (program_ > 0) {
        kill(program_, SIGKILL);
        waitpid(program_, nullptr, 0);
    }
    stop_server(SIGTERM);
}

void Window_session::add_archive() { copy_file(built_archive(), dir_.file("sim.pk3")); }

bool Window_session::launch(const std::vector<std::string>& args)
{
    add_archive();
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!server_reachable()) {
            // Xvfb's log is opened for appending too, so this note stands between the two servers'
            // messages in why().
            append_file(dir_.file("xvfb.txt"), "== the server cannot be reached; starting it again\n");
            if (!start_server())
                return false;
        }
        if (!start(ZURIDO_BINARY, args))
            return false;
        if (wait_for_window("ZURido"))
            return true;
        // Still running without a window after the wait, or ended for its own reasons.
        if (running() || server_reachable())
            return false;
        // It ended because the display could not be reached: the loop starts the server again.
    }
    return false;
}

// display_ keeps its number, so ok() stays true after the kill. It is server_reachable() that lets
// launch() notice the loss and start another server.
void Window_session::kill_server()
{
    stop_server(SIGKILL);
    // What a crashed server leaves behind.
    unlink(("/tmp/.X" + std::to_string(display_) + "-lock").c_str());
    unlink(("/tmp/.X11-unix/X" + std::to_string(display_)).c_str());
}

// Also the place where the program is reaped. waitpid() gives 0 while it runs; once it has ended,
// the code is stored and program_ becomes -1, so later calls return at once. A program ended by
// SIGKILL, signal 9, is stored as 137.
bool Window_session::running()
{
    if (program_ <= 0)
        return false;
    int status = 0;
    if (waitpid(program_, &status, WNOHANG) == program_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        program_ = -1;
        return false;
    }
    return true;
}

// True means that the fork worked. A failed chdir or exec shows later as exit code 126 or 127.
// program_ is overwritten, so an earlier program must have ended and been collected first. The
// child changes folder before execv, so a relative program path would be looked up in the scratch
// folder.
bool Window_session::start(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (!ok())
        return false;
    const std::string display = display_name();
    const std::string out = dir_.file("stdout.txt"), err = dir_.file("stderr.txt");
    program_ = fork();
    if (program_ == 0) {
        if (chdir(dir_.path().c_str()) != 0)
            _exit(126);
        setenv("DISPLAY", display.c_str(), 1);
        // Mesa's software renderer is unloaded at exit and leaves blocks that the leak checker
        // cannot attribute; the null-driver tests check our own code for leaks instead.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        // Emptied at each start: after a second start in the same session, stdout_text() and
        // stderr_text() hold the new program's words alone.
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return program_ > 0;
}

unsigned long Window_session::find_window(const std::string& prefix) const
{
    Display* d = XOpenDisplay(display_name().c_str());
    if (!d)
        return 0;
    XSetErrorHandler(ignore_x_errors);
    const Window w = search(d, DefaultRootWindow(d), prefix);
    XCloseDisplay(d);
    return w;
}

bool Window_session::wait_for_window(const std::string& prefix, double seconds)
{
    // Waits on the window itself, or on the program's end, whichever comes first.
    wait_until(seconds, [&] {
        window_ = find_window(prefix);
        // The window is looked for first, so a program that has shown one is not asked whether it
        // runs. When it has ended instead, running() has already kept its exit code for
        // wait_exit().
        return window_ != 0 || !running();
    });
    return window_ != 0;
}

std::string Window_session::title() const
{
    Display* d = XOpenDisplay(display_name().c_str());
    if (!d)
        return "";
    XSetErrorHandler(ignore_x_errors);
    const std::string name = window_ ? window_name(d, window_) : "";
    XCloseDisplay(d);
    return name;
}

Window_geometry Window_session::geometry() const
{
    Window_geometry g;
    Display* d = XOpenDisplay(display_name().c_str());
    if (!d)
        return g;
    XSetErrorHandler(ignore_x_errors);
    XWindowAttributes a;
    if (window_ && XGetWindowAttributes(d, window_, &a)) {
        g.width = a.width;
        g.height = a.height;
    }
    XCloseDisplay(d);
    return g;
}

// Translates the contents' corner to the root window, which is what screenshot() captures: window
// pixel (x, y) lies at (ox + x, oy + y) in the picture. Both stay 0 without a window.
void Window_session::origin(int& x, int& y) const
{
    x = y = 0;
    Display* d = XOpenDisplay(display_name().c_str());
    if (!d)
        return;
    XSetErrorHandler(ignore_x_errors);
    Window child;
    if (window_)
        XTranslateCoordinates(d, window_, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    XCloseDisplay(d);
}

// Needs the window that wait_for_window() stored. Naming it spares the key from depending on which
// window has the focus.
bool Window_session::key(const std::string& name)
{
    return run_command({"xdotool", "key", "--window", std::to_string(window_), name}, display_name()) == 0;
}

bool Window_session::screenshot(const std::string& png_path)
{
    return run_command({"import", "-window", "root", png_path}, display_name()) == 0;
}

bool Window_session::close_window()
{
    Display* d = XOpenDisplay(display_name().c_str());
    if (!d || !window_)
        return false;
    XEvent e = {};
    e.xclient.type = ClientMessage;
    e.xclient.window = window_;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    // 32 makes the server read the data as longs, matching the l[] fields filled here.
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window. True says
    // that it was sent, not that the program closed; wait_exit() tells that.
    const bool sent = XSendEvent(d, window_, False, NoEventMask, &e) != 0;
    XFlush(d);
    XCloseDisplay(d);
    return sent;
}

void Window_session::signal(int sig)
{
    // The check matters: program_ is -1 when nothing runs, and kill() with -1 signals every
    // process this user may signal.
    if (program_ > 0)
        kill(program_, sig);
}

// An end that running() noticed earlier returns its stored code at once. After a timeout the
// program is still running, and the call can be repeated.
int Window_session::wait_exit(double seconds)
{
    wait_until(seconds, [&] { return !running(); });
    return program_ > 0 ? -1 : exit_code_;
}

bool Window_session::xvfb_missing()
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // Walks the folders of PATH. For "/usr/bin:/bin" the pieces are 0 to 8 and 9 to 13; then at is
    // 14, past the size of 13, and the loop ends. min() turns the missing colon after the last
    // folder into the end of the text.
    for (size_t at = 0; at <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', at), dirs.size());
        if (access((dirs.substr(at, end - at) + "/Xvfb").c_str(), X_OK) == 0)
            return false;
        at = end + 1;
    }
    return true;
}

std::string Window_session::stdout_text() const { return read_file(dir_.file("stdout.txt")); }
std::string Window_session::why() const
{
    return "program's output:\n" + stdout_text() + "program's errors:\n" + stderr_text() + "X server (" +
           display_name() + "):\n" + read_file(dir_.file("xvfb.txt"));
}

std::string Window_session::stderr_text() const { return read_file(dir_.file("stderr.txt")); }

// The null device is there for its driver, which decodes the file. Both pointers are kept as void*
// and cast back at each use, so the types stored here and the casts below must agree.
Png_image::Png_image(const std::string& path)
{
    irr::IrrlichtDevice* d = create_null_device();
    device = d;
    if (d)
        image = d->getVideoDriver()->createImageFromFile(path.c_str());
}

Png_image::~Png_image()
{
    // The image goes before the device whose driver made it.
    if (image)
        static_cast<irr::video::IImage*>(image)->drop();
    if (device)
        static_cast<irr::IrrlichtDevice*>(device)->drop();
}

unsigned Png_image::pixel(int x, int y) const
{
    return image ? static_cast<irr::video::IImage*>(image)->getPixel(x, y).color : 0;
}

int Png_image::width() const
{
    return image ? static_cast<int>(static_cast<irr::video::IImage*>(image)->getDimension().Width) : 0;
}

int Png_image::height() const
{
    return image ? static_cast<int>(static_cast<irr::video::IImage*>(image)->getDimension().Height) : 0;
}

} // namespace test_support
