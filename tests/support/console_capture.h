// What the simulator prints, kept for a test: the console's sink is switched to a string for
// as long as the object lives.
#pragma once

#include "base/console_text.h"

#include <string>
#include <utility>

namespace test_support {

class Console_capture {
public:
    Console_capture() : previous_(set_console_sink([this](const std::string& t) { text_ += t; })) {}
    ~Console_capture() { set_console_sink(std::move(previous_)); }
    Console_capture(const Console_capture&) = delete;
    Console_capture& operator=(const Console_capture&) = delete;

    /// Everything printed since the capture began (or since the last `take`).
    const std::string& text() const { return text_; }
    std::string take()
    {
        std::string t;
        t.swap(text_);
        return t;
    }

private:
    std::string text_;
    Console_sink previous_;
};

} // namespace test_support
