// The joystick settings read from "xqv.xml" (archive or working directory).
#pragma once

#include <irrlicht.h>

class Csettings {
public:
    /// `device` is not owned; only its file system is used.
    Csettings(irr::IrrlichtDevice* device, const irr::core::stringw& file_name);

    /// Reads the file and echoes each setting as "key value". False when it cannot be opened, or
    /// when it is refused (said in one line) because the engine's reader cannot take it safely.
    bool load();
    /// The text stored under exactly `key`, or an empty text.
    irr::core::stringw get(const irr::core::stringw& key) const;
    /// The leading [+-]digits of the text as a number, saturated to the s32 range; 0 when none.
    irr::s32 get_int(const irr::core::stringw& key) const;

    irr::IrrlichtDevice* device;
    irr::core::stringw file_name;
    irr::core::map<irr::core::stringw, irr::core::stringw> values;
};

/// Decimal conversion as the settings use it: optional sign, digits up to the first other
/// character, magnitudes above the s32 range saturate.
irr::s32 settings_text_to_int(const char* text);
