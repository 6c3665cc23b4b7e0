// Texts of the head-up display.
#pragma once

#include <irrlicht.h>

/// Speed in km/h, rounded half up, from mm/s.
irr::s32 hud_speed_kmh(irr::f32 speed);
/// printf-style time text cut to fit 10 wide characters with its terminator.
irr::core::stringw hud_time_text(const char* format, irr::f32 seconds);
