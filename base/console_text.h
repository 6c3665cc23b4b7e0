// Text from outside files goes to the console escaped: control characters (a newline, the
// escape that starts a terminal sequence) become \n, \r, \t or \xNN, and so do bytes that are
// not UTF-8, so one item stays one line, the terminal is not driven by a file's bytes and
// whatever reads the console gets valid UTF-8.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

/// Where the console's lines go: standard output, each write flushed at once, unless a sink
/// is set (tests, a host program). Every layer prints through here.
using Console_sink = std::function<void(const std::string& text)>;
/// Sets the sink (an empty one: standard output again) and returns the one it replaces.
Console_sink set_console_sink(Console_sink sink);
/// Writes `text` as it is to the console and flushes.
void console_write(const std::string& text);
/// printf-style, to the console.
void console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
/// One line to standard error, flushed: `text` (which may hold outside text, such as a path
/// from the command line) through `console_text`, then a newline.
void console_error(const std::string& text);

/// Progress of long work on a terminal: one line on standard error, rewritten in place at most
/// four times a second and cleared at the end; nothing at all where standard error is not a
/// terminal (a file, a pipe), so that no log gets it.
class Cprogress {
public:
    /// `what` starts the line ("zurido-run: video"); `total` is what `show` counts up to (0:
    /// unknown, no share said); `unit` follows the numbers ("s").
    Cprogress(std::string what, double total, std::string unit);
    ~Cprogress();
    Cprogress(const Cprogress&) = delete;
    Cprogress& operator=(const Cprogress&) = delete;
    void show(double done);
    /// Clears its line now (before other output; the end does it too).
    void done();

private:
    std::string what_, unit_;
    double total_;
    bool terminal_;
    bool shown_ = false;
    long long last_ms_ = -1000;
};

/// `raw` with control characters and bytes that are not UTF-8 escaped; longer than `limit`
/// bytes, it is cut there (never inside a character) and the cut is said (", ... N bytes in all").
std::string console_text(const std::string& raw, std::size_t limit = std::string::npos);

/// Length of the well-formed UTF-8 character at `text[at]` (1 to 4), 0 when the bytes there
/// are not one (a stray continuation byte, an overlong form, a surrogate, a cut sequence).
std::size_t utf8_char_length(const std::string& text, std::size_t at);

/// The first `max_chars` characters of valid UTF-8 `text`, never cutting one.
std::string utf8_prefix(const std::string& text, std::size_t max_chars);
