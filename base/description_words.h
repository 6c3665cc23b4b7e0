// What the text descriptions (tracks, robots) share: plain decimal numbers, words quoted for a
// message, numbers printed for one, and the lines split into words.
#pragma once

#include <string>
#include <vector>

/// A plain decimal number: 12, -3.5, 1e3. Not hex (0x1770), not inf or nan, and nothing after
/// it, a NUL byte included.
bool read_plain_number(const std::string& word, double& out);

/// What a number of a line must be: its name in a message, and its range.
struct Snumber_need {
    const char* what;
    double min, max;
    bool min_open; ///< above min, not at it
};
/// Word `at` of `words` as a plain number within `need`'s range, for the line's word `key`;
/// false with the reason ("'box' needs a width in mm", "'x' is not a number (…)", "… goes from
/// above 0 to 20000, not '-3'").
bool read_ranged_number(const std::vector<std::string>& words, size_t at, const Snumber_need& need,
                        const std::string& key, double& value, std::string& reason);

/// A word of the file as a message shows it: escaped and cut, so the reason after it stays.
std::string quoted_word(const std::string& word);

/// A number for a message, to the hundredth: 1.5, 700, -2.25.
std::string number_text(double v);

/// The words of each line, `#` comments dropped, a UTF-8 byte order mark at the start read
/// past. `lines[i]` is line i + 1; a line without words is empty.
std::vector<std::vector<std::string>> description_lines(const std::string& text);
