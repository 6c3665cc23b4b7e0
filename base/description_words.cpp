/*
 * Turns description text into words and words into checked numbers, and words the refusals. Text
 * is split into lines first; a caller then asks for a word by position, which is checked for
 * presence, syntax and range in that order. The first check that fails writes the reason, with the
 * file's own words escaped and shortened.
 */
#include "base/description_words.h"

#include "base/console_text.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

bool read_ranged_number(const std::vector<std::string>& w, size_t at, const Snumber_need& need, const std::string& key,
                        double& v, std::string& reason)
{
    if (at >= w.size()) {
        reason = "'" + key + "' needs " + need.what;
        return false;
    }
    if (!read_plain_number(w[at], v)) {
        reason = quoted_word(w[at]) + " is not a number (" + need.what + " of '" + key + "')";
        return false;
    }
    // With min 0 and min_open set, 0 itself is refused and 0.01 passes.
    if (v > need.max || v < need.min || (need.min_open && v == need.min)) {
        reason = std::string(need.what) + " of '" + key + "' goes from " + (need.min_open ? "above " : "") +
                 number_text(need.min) + " to " + number_text(need.max) + ", not " + quoted_word(w[at]);
        return false;
    }
    return true;
}

bool read_plain_number(const std::string& word, double& out)
{
    // The syntax is walked by hand because strtod alone would also take hex, inf, nan and leading
    // spaces.
    size_t i = 0;
    const size_t n = word.size();
    if (i < n && (word[i] == '+' || word[i] == '-'))
        ++i;
    size_t digits = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(word[i])))
        ++i, ++digits;
    if (i < n && word[i] == '.')
        for (++i; i < n && std::isdigit(static_cast<unsigned char>(word[i]));)
            ++i, ++digits;
    // Digits on either side of the point are enough: "5." and ".5" pass, "." and "-" do not.
    if (!digits)
        return false;
    if (i < n && (word[i] == 'e' || word[i] == 'E')) {
        ++i;
        if (i < n && (word[i] == '+' || word[i] == '-'))
            ++i;
        const size_t at = i;
        while (i < n && std::isdigit(static_cast<unsigned char>(word[i])))
            ++i;
        if (i == at)
            return false;
    }
    if (i != n)
        return false;
    // strtod sets errno on a range error but does not clear it, so an old ERANGE would refuse a
    // good number. For 1e999 the result is false although out has been written.
    errno = 0;
    out = std::strtod(word.c_str(), nullptr);
    return errno != ERANGE && std::isfinite(out);
}

std::string quoted_word(const std::string& word) { return "'" + console_text(word, 40) + "'"; }

std::string number_text(double v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", v);
    std::string t = text;
    // 1.50 -> 1.5, 700.00 -> 700
    while (t.find('.') != std::string::npos && (t.back() == '0' || t.back() == '.')) {
        // Stopping at the point protects the zeros before it: 700.00 becomes "700." and then 700,
        // not 7.
        const bool dot = t.back() == '.';
        t.pop_back();
        if (dot)
            break;
    }
    // A small negative such as -0.001 prints as -0.00 and is trimmed to -0.
    return t == "-0" ? "0" : t;
}

std::vector<std::vector<std::string>> description_lines(const std::string& text)
{
    // A UTF-8 byte order mark, as some editors write, is not a word.
    const size_t mark = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    std::istringstream in(text.substr(mark));
    std::vector<std::vector<std::string>> lines;
    for (std::string line; std::getline(in, line);) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        // Added before any word is read, so blank and comment lines keep their place in the
        // numbering.
        lines.emplace_back();
        for (std::string word; words >> word;)
            lines.back().push_back(word);
    }
    return lines;
}
