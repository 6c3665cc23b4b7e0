#include "input/settings.h"

#include <cstdio>
#include <cstring>
#include <vector>

using namespace irr;

namespace {

// Keeps the low byte of each character, which leaves ASCII as it is.
core::stringc narrow(const core::stringw& w)
{
    core::stringc out;
    out.reserve(w.size() + 1);
    for (u32 i = 0; i < w.size(); ++i)
        out.append(static_cast<c8>(w[i] & 0xFF));
    return out;
}

// The engine's XML reader scans for '>', '=' or white space without looking for the end of its
// text, so a truncated or malformed settings file made it read past its buffer. Behind the text
// go white space and one '>' more than there are '<' in it, in the file's own encoding: every
// scan then ends inside the text, and a well-formed file reads exactly as before.
io::IReadFile* open_guarded(io::IFileSystem* fs, const io::path& name);

} // namespace

io::IXMLReader* open_guarded_xml(io::IFileSystem* fs, const io::path& name)
{
    io::IReadFile* file = open_guarded(fs, name);
    if (!file)
        return 0;
    io::IXMLReader* reader = fs->createXMLReader(file);
    file->drop();
    return reader;
}

namespace {

io::IReadFile* open_guarded(io::IFileSystem* fs, const io::path& name)
{
    io::IReadFile* file = fs->createAndOpenFile(name);
    if (!file)
        return 0;
    const long size = file->getSize();
    std::vector<u8> bytes(size > 0 ? static_cast<size_t>(size) : 0);
    const s32 got = bytes.empty() ? 0 : file->read(bytes.data(), static_cast<u32>(bytes.size()));
    file->drop();
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);

    // Code units as the reader tells them apart: by byte order mark.
    size_t width = 1;
    bool big_endian = false;
    const size_t n = bytes.size();
    if (n >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0xFE && bytes[3] == 0xFF)
        width = 4, big_endian = true;
    else if (n >= 4 && bytes[0] == 0xFF && bytes[1] == 0xFE && bytes[2] == 0 && bytes[3] == 0)
        width = 4;
    else if (n >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF)
        width = 2, big_endian = true;
    else if (n >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE)
        width = 2;
    bytes.resize((n + width - 1) / width * width, 0);
    auto unit_is = [&](size_t at, u8 c) {
        for (size_t b = 0; b < width; ++b)
            if (bytes[at + b] != ((big_endian ? b == width - 1 : b == 0) ? c : 0))
                return false;
        return true;
    };
    auto append = [&](u8 c) {
        for (size_t b = 0; b < width; ++b)
            bytes.push_back((big_endian ? b == width - 1 : b == 0) ? c : 0);
    };
    // The text ends at its first NUL, as the reader's own conversions take it.
    size_t opening = 0;
    for (size_t at = 0; at < bytes.size(); at += width) {
        if (unit_is(at, 0)) {
            bytes.resize(at);
            break;
        }
        opening += unit_is(at, '<');
    }
    append('\n');
    append(' ');
    for (size_t i = 0; i <= opening; ++i)
        append('>');

    // A comment the reader takes for shorter than "<!---->" (as "<!>") gives it a negative
    // length to copy: such a one is read as a declaration instead, which it skips to its '>'.
    auto set_unit = [&](size_t at, u8 c) {
        for (size_t b = 0; b < width; ++b)
            bytes[at + b] = (big_endian ? b == width - 1 : b == 0) ? c : 0;
    };
    const size_t units = bytes.size() / width;
    for (size_t i = 0; i + 2 < units; ++i) {
        if (!unit_is(i * width, '<') || !unit_is((i + 1) * width, '!') || unit_is((i + 2) * width, '['))
            continue;
        int depth = 1;
        size_t k = i + 2;
        for (; k < units && depth; ++k)
            depth += unit_is(k * width, '<') ? 1 : unit_is(k * width, '>') ? -1 : 0;
        if (k - (i + 2) < 5)
            set_unit((i + 1) * width, '?');
    }

    c8* copy = new c8[bytes.size()];
    std::memcpy(copy, bytes.data(), bytes.size());
    return fs->createMemoryReadFile(copy, static_cast<s32>(bytes.size()), name, true);
}

} // namespace

s32 settings_text_to_int(const char* in)
{
    if (!in)
        return 0;
    const bool negative = *in == '-';
    if (negative || *in == '+')
        ++in;
    // The engine's own conversion wraps past 4294967295; saturate instead.
    unsigned long long magnitude = 0;
    // A negative number may go one further, to -2147483648, the lowest s32.
    const unsigned long long limit = negative ? 2147483648ull : 2147483647ull;
    while (*in >= '0' && *in <= '9') {
        magnitude = magnitude * 10 + static_cast<unsigned>(*in - '0');
        // 3000000000 becomes 2147483647 at its tenth digit; a further digit works on at most ten
        // times the limit plus 9, far inside 64 bits.
        if (magnitude > limit)
            magnitude = limit; // stays bounded however many digits follow
        ++in;
    }
    // Negated in 64 bits, since 2147483648 does not fit an s32 before the sign is applied.
    return negative ? static_cast<s32>(-static_cast<long long>(magnitude)) : static_cast<s32>(magnitude);
}

Csettings::Csettings(IrrlichtDevice* device_, const core::stringw& name) : device(device_), file_name(name) {}

bool Csettings::load()
{
    io::IXMLReader* reader = open_guarded_xml(device->getFileSystem(), narrow(file_name).c_str());
    if (!reader)
        return false;

    core::stringw section;
    const core::stringw joystick(L"joystick"), setting(L"setting");
    while (reader->read()) {
        switch (reader->getNodeType()) {
        case io::EXN_ELEMENT: {
            const core::stringw name(reader->getNodeName());
            if (section.empty() && name.equals_ignore_case(joystick)) {
                section = joystick;
            } else if (section == joystick && name.equals_ignore_case(setting)) {
                core::stringw key = section;
                key += L":";
                key += reader->getAttributeValueSafe(L"name");
                const core::stringw value(reader->getAttributeValueSafe(L"value"));
                values.set(key, value);
                std::printf("%s %s\n", narrow(key).c_str(), narrow(value).c_str());
                std::fflush(stdout);
            }
            break;
        }
        case io::EXN_ELEMENT_END:
            section = L"";
            break;
        default:
            break;
        }
    }
    reader->drop();
    return true;
}

core::stringw Csettings::get(const core::stringw& key) const
{
    const core::map<core::stringw, core::stringw>::Node* node = values.find(key);
    return node ? node->getValue() : core::stringw();
}

s32 Csettings::get_int(const core::stringw& key) const
{
    const core::stringw text = get(key);
    if (text.empty())
        return 0;
    return settings_text_to_int(narrow(text).c_str());
}
