/*
 * Checks an XML file's bytes before the engine's reader gets them, by walking the text the way
 * that reader does. open_checked_xml loads the file and passes the bytes to check_xml_bytes, which
 * decodes them by their byte order mark and lets Walk step through tags, comments and CDATA. An
 * empty string means no objection; otherwise it holds the reason. The reader is then created over
 * the same bytes in memory, so what it parses is what was checked.
 */
#include "base/xml_guard.h"

#include <cstring>
#include <vector>

using namespace irr;

namespace {

bool blank(u32 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string too_large() { return "larger than " + std::to_string(xml_size_limit) + " bytes"; }

// "line N: what", N counted up to character `at`.
std::string at_line(const std::vector<u32>& text, size_t at, const char* what)
{
    size_t line = 1;
    for (size_t i = 0; i < at; ++i)
        line += text[i] == '\n';
    return "line " + std::to_string(line) + ": " + what;
}

// The reader's node loop over `n` characters followed by its terminating zero. Wherever the
// reader scans without looking for that zero, reaching it is a refusal.
class Walk {
public:
    Walk(const std::vector<u32>& text, size_t n) : t_(text), n_(n) {}

    std::string run()
    {
        size_t p = 0;
        for (;;) {
            while (p < n_ && t_[p] != '<')
                ++p;
            if (p >= n_)
                return "";
            // Kept so that a refusal names the line where the construct opens, not the end of the
            // text where the scan stopped.
            const size_t start = p++;
            const u32 c = at(p);
            if (c == '/' || c == '?') {
                while (p < n_ && t_[p] != '>')
                    ++p;
                if (p >= n_)
                    return fail(start, c == '/' ? "an end tag is never closed" : "a declaration is never closed");
                ++p;
            } else if (c == '!' && at(p + 1) == '[') {
                // Skips up to eight characters of "![CDATA[", then looks for "]]>".
                for (int skipped = 0; p < n_ && skipped < 8; ++skipped)
                    ++p;
                const size_t begin = p;
                size_t end = 0;
                bool found = false;
                for (; p < n_ && !found; ++p)
                    if (t_[p] == '>' && t_[p - 1] == ']' && t_[p - 2] == ']')
                        found = true, end = p - 2;
                if (!found)
                    return fail(start, "a CDATA section is never closed");
                // In ![CDAT]]> the eight skipped characters include both closing brackets, so end
                // is begin - 2 and the content would have a negative length.
                if (end < begin)
                    return fail(start, "a CDATA section ends inside its own opening");
            } else if (c == '!') {
                const size_t begin = ++p;
                // Angle brackets nest here, so the construct ends where they balance. The count
                // from begin includes the closing one: four dashes and the bracket make 5, an
                // empty comment that passes, while two dashes make 3.
                for (int depth = 1; depth; ++p) {
                    if (p >= n_)
                        return fail(start, "a comment is never closed");
                    depth += t_[p] == '<' ? 1 : t_[p] == '>' ? -1 : 0;
                }
                // The reader copies the comment less its "--" at both ends: fewer characters
                // give it a negative length.
                if (p - begin < 5)
                    return fail(start, "a comment too short to read (write it as <!-- ... -->)");
            } else {
                std::string error = element(start, p);
                if (!error.empty())
                    return error;
            }
        }
    }

private:
    // Gives 0 past the end. As 0 is neither white space, '=' nor '>', the scans in element enter
    // their loop body there and reach the bounds check.
    u32 at(size_t i) const { return i < n_ ? t_[i] : 0; }

    std::string element(size_t start, size_t& p)
    {
        const char* const open = "a tag is never closed";
        while (at(p) != '>' && !blank(at(p))) {
            if (p >= n_)
                return fail(start, open);
            ++p;
        }
        for (;;) {
            if (p >= n_)
                return fail(start, open);
            const u32 d = t_[p];
            if (d == '>') {
                ++p;
                return "";
            }
            if (blank(d)) {
                ++p;
                continue;
            }
            if (d == '/') {
                // The reader steps over the character after the slash, whatever it is.
                if (++p >= n_)
                    return fail(start, open);
                ++p;
                return "";
            }
            // An attribute: its name runs to white space or '=', then a quoted value.
            while (!blank(at(p)) && at(p) != '=') {
                if (p >= n_)
                    return fail(start, open);
                ++p;
            }
            ++p;
            // Everything before the next quote is skipped, a '>' included, so an attribute without
            // a value takes the next quoted text, even from a later tag.
            while (p < n_ && t_[p] != '"' && t_[p] != '\'')
                ++p;
            if (p >= n_)
                return fail(start, "an attribute has no quoted value");
            const u32 quote = t_[p++];
            while (p < n_ && t_[p] != quote)
                ++p;
            if (p >= n_)
                return fail(start, "an attribute value is never closed");
            ++p;
        }
    }

    std::string fail(size_t at, const char* what) { return at_line(t_, at, what); }

    const std::vector<u32>& t_;
    size_t n_;
};

} // namespace

std::string check_xml_bytes(const unsigned char* bytes, size_t size)
{
    if (size > xml_size_limit)
        return too_large();
    // The reader's buffer: the file and four zero bytes, read as the byte order mark says.
    std::vector<unsigned char> b(size + 4, 0);
    if (size)
        std::memcpy(b.data(), bytes, size);
    const size_t total = b.size();
    // The four-byte marks are tested first, because FF FE 00 00 also begins with the two-byte mark
    // FF FE.
    const u32 first32 = b[0] | b[1] << 8 | b[2] << 16 | static_cast<u32>(b[3]) << 24;
    const u32 first16 = b[0] | b[1] << 8;
    size_t width = 1, start = 0, count = total;
    bool big_endian = false;
    if (first32 == 0xFFFE0000u)
        width = 4, big_endian = true;
    else if (first32 == 0x0000FEFFu)
        width = 4;
    else if (first16 == 0xFFFE)
        width = 2, big_endian = true;
    else if (first16 == 0xFEFF)
        width = 2;
    else if (b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF)
        start = 3, count = total - 3;
    // Skips the mark and counts whole characters, padding included. A UTF-16 file of 6 bytes has a
    // total of 10, so count is 10 / 2 - 1 = 4: two characters and two zeros.
    if (width > 1)
        start = width, count = total / width - 1;

    std::vector<u32> text(count);
    size_t end = count;
    for (size_t i = 0; i < count; ++i) {
        u32 c = 0;
        for (size_t k = 0; k < width; ++k)
            c |= static_cast<u32>(b[start + i * width + k]) << 8 * (big_endian ? width - 1 - k : k);
        text[i] = c;
        if (!c && end == count)
            end = i;
    }
    // No zero character was found. A UTF-32 file of 7 bytes gives count 11 / 4 - 1 = 1, and that
    // one character mixes three file bytes with one of padding.
    if (end == count)
        return "its last character is cut short";
    // True when the first zero lies wholly within the file's own bytes and not in the padding. In
    // a 10-byte file without a mark, a zero at index 4 gives 5 <= 10, while the padding gives 11.
    if (start + (end + 1) * width <= size)
        return at_line(text, end, "a NUL character");
    return Walk(text, end).run();
}

io::IXMLReader* open_checked_xml(io::IFileSystem* fs, const io::path& name, std::string& refusal)
{
    refusal.clear();
    io::IReadFile* file = fs->createAndOpenFile(name);
    // A null result with an empty refusal means the file could not be opened; callers use this to
    // tell it from a refused one.
    if (!file)
        return 0;
    const long size = file->getSize();
    if (size < 0 || static_cast<unsigned long>(size) > xml_size_limit) {
        file->drop();
        refusal = size < 0 ? "it cannot be read" : too_large(); // refused before it is read
        return 0;
    }
    c8* bytes = new c8[size > 0 ? size : 1];
    const s32 got = size > 0 ? file->read(bytes, static_cast<u32>(size)) : 0;
    file->drop();
    if (got != size) {
        delete[] bytes;
        refusal = "it cannot be read";
        return 0;
    }
    refusal = check_xml_bytes(reinterpret_cast<const unsigned char*>(bytes), static_cast<size_t>(size));
    if (!refusal.empty()) {
        delete[] bytes;
        return 0;
    }
    // The final true hands bytes to the memory file, which frees them, so there is no delete[] on
    // this path. The caller must drop the returned reader.
    io::IReadFile* checked = fs->createMemoryReadFile(bytes, static_cast<s32>(size), name, true);
    io::IXMLReader* reader = fs->createXMLReader(checked);
    checked->drop();
    return reader;
}
