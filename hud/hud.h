// Texts of the head-up display.
#pragma once

#include <irrlicht.h>

/// Speed in km/h, rounded half up, from mm/s.
irr::s32 hud_speed_kmh(irr::f32 speed);
/// A HUD text held in place, so a frame builds it without touching the heap.
struct Shud_text {
    wchar_t text[16];
    const wchar_t* c_str() const { return text; }
};
/// printf-style time text cut to fit 10 wide characters with its terminator.
Shud_text hud_time_text(const char* format, irr::f32 seconds);
