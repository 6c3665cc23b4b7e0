/*
 * Loads joystick settings from an XML file into a map of text and converts them to integers on
 * request. load keeps the wide text as it stands in the file; the narrowing and the number
 * conversion happen in get_int, so a malformed number shows up there as 0 or as its leading
 * digits, not as a load failure.
 */
#include "base/settings.h"

#include "base/console_text.h"
#include "base/xml_guard.h"

#include <cstdio>

using namespace irr;

namespace {

// Keeps the low byte of each character: U+00E9 becomes E9, while U+0141 becomes 41, the letter A.
core::stringc narrow(const core::stringw& w)
{
    core::stringc out;
    out.reserve(w.size() + 1);
    for (u32 i = 0; i < w.size(); ++i)
        out.append(static_cast<c8>(w[i] & 0xFF));
    return out;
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
    // The negative side reaches one further than the positive: -3000000000 gives -2147483648, and
    // 3000000000 gives 2147483647.
    const unsigned long long limit = negative ? 2147483648ull : 2147483647ull;
    while (*in >= '0' && *in <= '9') {
        magnitude = magnitude * 10 + static_cast<unsigned>(*in - '0');
        // Clamping after each digit keeps the next multiplication by ten far inside 64 bits.
        if (magnitude > limit)
            magnitude = limit; // stays bounded however many digits follow
        ++in;
    }
    // Negated in 64 bits, because 2147483648 itself does not fit an s32.
    return negative ? static_cast<s32>(-static_cast<long long>(magnitude)) : static_cast<s32>(magnitude);
}

Csettings::Csettings(IrrlichtDevice* device_, const core::stringw& name) : device(device_), file_name(name) {}

bool Csettings::load()
{
    const core::stringc name = narrow(file_name);
    std::string refusal;
    io::IXMLReader* reader = open_checked_xml(device->getFileSystem(), name.c_str(), refusal);
    if (!reader) {
        // A file the engine's reader cannot take safely fails start-up like a missing one.
        if (!refusal.empty()) {
            console_printf("Settings file '%s' refused: %s\n", console_text(name.c_str()).c_str(), refusal.c_str());
        }
        return false;
    }

    core::stringw section;
    const core::stringw joystick(L"joystick"), setting(L"setting");
    while (reader->read()) {
        switch (reader->getNodeType()) {
        case io::EXN_ELEMENT: {
            const core::stringw name(reader->getNodeName());
            if (section.empty() && name.equals_ignore_case(joystick)) {
                section = joystick;
            } else if (section == joystick && name.equals_ignore_case(setting)) {
                // The key joins section and name, as in joystick:NAME. The section part is always
                // lower case, the name keeps the file's case, and a repeated name replaces the
                // earlier value.
                core::stringw key = section;
                key += L":";
                key += reader->getAttributeValueSafe(L"name");
                const core::stringw value(reader->getAttributeValueSafe(L"value"));
                values.set(key, value);
                // One setting, one line: a newline or terminal escape in the file is shown escaped.
                console_printf("%s %s\n", console_text(narrow(key).c_str()).c_str(),
                            console_text(narrow(value).c_str()).c_str());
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
    // A missing key and an empty value look the same here, and both give 0.
    const core::stringw text = get(key);
    if (text.empty())
        return 0;
    return settings_text_to_int(narrow(text).c_str());
}
