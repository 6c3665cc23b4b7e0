/*
 * Starts four poses at built-in places and lets an XML file replace single values in them. The
 * file goes through open_checked_xml before its elements are matched by name to poses and its
 * attributes to pose fields. A field is written just when its attribute holds a usable number, so
 * the constructor's values serve as the fallback.
 */
#include "base/placement.h"

#include "base/archive_entries.h"

#include "base/console_text.h"
#include "base/xml_guard.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

using namespace irr;

Cplacement::Cplacement()
    : robot{{8600, 25, -5000}, 0}, arch{{2600, 20, -4410}, 90}, start_line{{8500, 2, -4510}, 90},
      finish_line{{2600, 2, -4510}, 90}
{
}

Cplacement::Result Cplacement::load(IrrlichtDevice* device)
{
    const char* const name = archive_entry::placement;
    if (!device->getFileSystem()->existFile(name))
        return absent;
    std::string refusal;
    io::IXMLReader* reader = open_checked_xml(device->getFileSystem(), name, refusal);
    if (!reader) {
        console_printf("Placement file '%s' refused: %s\n", name, refusal.empty() ? "it cannot be read" : refusal.c_str());
        return refused;
    }
    struct Slot {
        const wchar_t* element;
        Snode_pose* pose;
    } const slots[] = {{L"robot", &robot}, {L"arch", &arch}, {L"start_line", &start_line}, {L"finish_line", &finish_line}};
    while (reader->read()) {
        if (reader->getNodeType() != io::EXN_ELEMENT)
            continue;
        const core::stringw element(reader->getNodeName());
        for (const Slot& slot : slots) {
            if (element != slot.element)
                continue;
            // Paired by index with the attribute names below, so both orders must match. An
            // element that gives x alone keeps its other three values.
            f32* const fields[4] = {&slot.pose->position.X, &slot.pose->position.Y, &slot.pose->position.Z,
                                    &slot.pose->rotation_y};
            const wchar_t* const names[4] = {L"x", L"y", L"z", L"rotation"};
            for (int i = 0; i < 4; ++i) {
                const wchar_t* text = reader->getAttributeValue(names[i]);
                if (!text)
                    continue;
                wchar_t* end = nullptr;
                // The whole text must be a number: 12mm stops at the m and is rejected. wcstod
                // also accepts nan, which the range comparison alone would let through.
                const double v = std::wcstod(text, &end);
                // Nothing beyond the floor's 60 m: a value past that is a mistake, not a place.
                if (end == text || *end || !std::isfinite(v) || std::fabs(v) > archive_reach_mm) {
                    console_printf("%s: %ls %ls is not a usable number; the usual place holds.\n", name, slot.element,
                                names[i]);
                    continue;
                }
                *fields[i] = static_cast<f32>(v);
            }
        }
    }
    reader->drop();
    from_file = true;
    return loaded;
}
