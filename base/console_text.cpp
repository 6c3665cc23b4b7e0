/*
 * Sends output to a replaceable sink or to standard output, and errors and progress straight to
 * standard error, which the sink does not see. Formatted output is built as one string and handed
 * to the plain write, so the sink is consulted in one place. Error lines first pass through the
 * escaping routine, which relies on the UTF-8 length check to tell characters to copy from bytes
 * to spell out. The progress line keeps its own state and is erased through the same call its
 * destructor makes.
 */
#include "base/console_text.h"

#include <chrono>
#include <cstdio>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <utility>

namespace {

Console_sink& sink()
{
    // Built on the first call, so output from another file's static initialiser already finds it
    // constructed.
    static Console_sink current;
    return current;
}

} // namespace

Console_sink set_console_sink(Console_sink next)
{
    Console_sink previous = std::move(sink());
    sink() = std::move(next);
    return previous;
}

void console_write(const std::string& text)
{
    if (sink()) {
        sink()(text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void console_printf(const char* format, ...)
{
    char small[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0)
        return;
    // vsnprintf returns the full length without the terminator: 511 characters still fit in the
    // buffer, 512 need the second pass.
    if (static_cast<std::size_t>(n) < sizeof small) {
        console_write(std::string(small, static_cast<std::size_t>(n)));
        return;
    }
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    // The first pass used up the argument list, so it must be started again before it is read a
    // second time.
    va_start(args, format);
    std::vsnprintf(&text[0], text.size(), format, args);
    va_end(args);
    text.pop_back();
    console_write(text);
}

void console_error(const std::string& text)
{
    // The newline is added after escaping; put in before, it would come out as a literal \n.
    const std::string line = console_text(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::size_t utf8_char_length(const std::string& text, std::size_t at)
{
    // Past the end a byte reads as 0, which no continuation range admits, so a sequence cut short
    // by the end of the text is refused without further bounds checks.
    const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    const unsigned c = byte(at);
    if (at >= text.size())
        return 0;
    if (c < 0x80)
        return 1;
    std::size_t n = 0;
    unsigned lo = 0x80, hi = 0xBF; // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            lo = 0xA0; // overlong
        if (c == 0xED)
            hi = 0x9F; // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            lo = 0x90; // overlong
        if (c == 0xF4)
            hi = 0x8F; // beyond U+10FFFF
    } else
        return 0;
    if (byte(at + 1) < lo || byte(at + 1) > hi)
        return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (byte(at + k) < 0x80 || byte(at + k) > 0xBF)
            return 0;
    return n;
}

std::string utf8_prefix(const std::string& text, std::size_t max_chars)
{
    std::size_t at = 0;
    for (std::size_t chars = 0; chars < max_chars && at < text.size(); ++chars) {
        const std::size_t n = utf8_char_length(text, at);
        // A malformed byte counts as one character, so the loop still advances.
        at += n ? n : 1;
    }
    return text.substr(0, at);
}

std::string console_text(const std::string& raw, std::size_t limit)
{
    const bool cut = raw.size() > limit;
    const std::size_t n = cut ? limit : raw.size();
    std::string out;
    out.reserve(n + 16);
    const auto hex = [&](unsigned char c) {
        char text[8];
        std::snprintf(text, sizeof text, "\\x%02X", c);
        out += text;
    };
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = static_cast<unsigned char>(raw[i]);
        if (c >= 0x80) {
            // Measured on the whole of raw, not on the part before the cut, which tells a split
            // character from a malformed one. With limit 4, "abc" plus a two-byte character
            // reaches 3 + 2 > 4 and ends as "abc... (5 bytes in all)".
            const std::size_t len = utf8_char_length(raw, i);
            if (len == 0) {
                hex(c);
                ++i;
            } else if (i + len > n) {
                break; // a character the cut would split stays out whole
            } else {
                out.append(raw, i, len);
                i += len;
            }
            continue;
        }
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7F)
            hex(c);
        else
            out += static_cast<char>(c);
        ++i;
    }
    if (cut)
        out += "... (" + std::to_string(raw.size()) + " bytes in all)";
    return out;
}

Cprogress::Cprogress(std::string what, double total, std::string unit)
    : what_(std::move(what)), unit_(std::move(unit)), total_(total), terminal_(isatty(fileno(stderr)) != 0)
{
}

Cprogress::~Cprogress() { done(); }

void Cprogress::done()
{
    if (shown_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
    shown_ = false;
}

void Cprogress::show(double done)
{
    if (!terminal_)
        return;
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
    // Calls that come too soon are dropped, not queued, so the last value passed may not appear.
    if (ms - last_ms_ < 250)
        return;
    last_ms_ = ms;
    shown_ = true;
    // The closing \033[K erases what a longer previous line left behind.
    if (total_ > 0)
        std::fprintf(stderr, "\r%s: %.1f of %.1f %s (%.0f%%)\033[K", what_.c_str(), done, total_, unit_.c_str(),
                     100 * done / total_);
    else
        std::fprintf(stderr, "\r%s: %.1f %s\033[K", what_.c_str(), done, unit_.c_str());
    std::fflush(stderr);
}
