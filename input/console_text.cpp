/*
 * Makes one pass over at most `limit` raw bytes, building the escaped copy, then appends the full
 * size if it stopped short.
 */
#include "input/console_text.h"

#include <cstdio>

std::string console_text(const std::string& raw, std::size_t limit)
{
    const bool cut = raw.size() > limit;
    const std::size_t n = cut ? limit : raw.size();
    std::string out;
    out.reserve(n + 16);
    for (std::size_t i = 0; i < n; ++i) {
        // Where plain char is signed, a UTF-8 byte such as 0xC3 would be negative and get escaped
        // as a control character.
        const unsigned char c = static_cast<unsigned char>(raw[i]);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7F) {
            // Byte 0x1B becomes the four characters \x1B, which fit with their terminator.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (cut)
        out += "... (" + std::to_string(raw.size()) + " bytes in all)";
    return out;
}
