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

/// One row of a standings panel: the robot's colour and its cells (position, name, laps, last
/// lap, best lap, gap).
struct Sstanding_row {
    irr::video::SColor colour;
    wchar_t cells[6][48];
};
/// The standings panel, one row per robot in the order given, as many as fit in the window:
/// of a longer field (`total` robots, `count` rows given) the last row that fits tells how many
/// more there are.
void draw_standings_panel(irr::video::IVideoDriver* driver, irr::gui::IGUIFont* font, const Sstanding_row* rows,
                          size_t count, size_t total = 0);
/// Robot rows the panel shows in a window `height` pixels high, for a field of `total`.
size_t standing_rows_shown(irr::u32 height, size_t total);
/// A lap time for the panel: "12.34", or "-" before the first.
void standing_lap_text(wchar_t* out, size_t size, irr::f32 seconds);
