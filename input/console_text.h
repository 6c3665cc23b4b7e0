// Text from outside files goes to the console escaped: control characters (a newline, the
// escape that starts a terminal sequence) become \n, \r, \t or \xNN, so one item stays one line and
// the terminal is not driven by a file's bytes.
#pragma once

#include <cstddef>
#include <string>

/// `raw` with control characters escaped; longer than `limit` bytes, it is cut there and
/// the cut is said (", ... N bytes in all").
std::string console_text(const std::string& raw, std::size_t limit = std::string::npos);
