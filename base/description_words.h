// What the text descriptions (tracks, robots) share: plain decimal numbers, words quoted for a
// message, numbers printed for one, and the lines split into words.
#pragma once

#include <string>
#include <vector>

/// A plain decimal number: 12, -3.5, 1e3. Not hex (0x1770), not inf or nan, and nothing after
/// it, a NUL byte included.
bool read_plain_number(const std::string& word, double& out);

/// A word of the file as a message shows it: escaped and cut, so the reason after it stays.
std::string quoted_word(const std::string& word);

/// A number for a message, to the hundredth: 1.5, 700, -2.25.
std::string number_text(double v);

/// The words of each line, `#` comments dropped, a UTF-8 byte order mark at the start read
/// past. `lines[i]` is line i + 1; a line without words is empty.
std::vector<std::vector<std::string>> description_lines(const std::string& text);
