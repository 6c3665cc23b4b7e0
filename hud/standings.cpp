// The race's standings panel: position, name, laps, last and best lap and the gap to the
// leader, one row per robot in its colour. Drawn only in a race.
#include "app/app.h"
#include "app/race.h"
#include "hud/hud.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>

using namespace irr;

namespace {

constexpr s32 panel_left = 1270, panel_right = 1790, panel_top = 200, row_height = 26;

} // namespace

size_t standing_rows_shown(u32 height, size_t total)
{
    // A head row, then the robots; a few pixels of margin at the bottom.
    const s32 room = static_cast<s32>(height) - panel_top - 8 - row_height;
    const size_t fit = room > 0 ? static_cast<size_t>(room / row_height) : 0;
    return std::min(total, fit);
}

void standing_lap_text(wchar_t* out, size_t size, f32 seconds)
{
    if (seconds > 0)
        std::swprintf(out, size, L"%.2f", static_cast<double>(seconds));
    else
        std::swprintf(out, size, L"-");
}

void draw_standings_panel(video::IVideoDriver* driver, gui::IGUIFont* font, const Sstanding_row* rows, size_t count,
                          size_t total)
{
    total = std::max(total, count);
    const size_t fit = standing_rows_shown(driver->getScreenSize().Height, total);
    // A field longer than the window: the last row that fits says how many are not shown.
    const size_t more = total > fit && fit > 0 ? total - (fit - 1) : 0;
    count = std::min(count, more ? fit - 1 : fit);
    const s32 lines = static_cast<s32>(count) + (more ? 1 : 0);
    const s32 bottom = panel_top + row_height * (lines + 1) + 8;
    driver->draw2DRectangle(video::SColor(150, 0, 0, 0), core::recti(panel_left, panel_top, panel_right, bottom));
    const video::SColor white(255, 255, 255, 255);
    // Positions take up to two digits before the swatch.
    const s32 columns[] = {panel_left + 8, panel_left + 48, panel_left + 218, panel_left + 278, panel_left + 348,
                           panel_left + 418};
    const wchar_t* heads[] = {L"P", L"Robot", L"Laps", L"Last", L"Best", L"Gap"};
    for (int c = 0; c < 6; ++c)
        font->draw(heads[c], core::recti(columns[c], panel_top + 4, panel_right, panel_top + row_height), white);
    for (size_t k = 0; k < count; ++k) {
        const s32 y = panel_top + 4 + row_height * static_cast<s32>(k + 1);
        // The robot's own colour, as a swatch: black robots show on the dark panel by a rim.
        driver->draw2DRectangle(rows[k].colour, core::recti(columns[1] - 4, y + 4, columns[1] + 8, y + 18));
        driver->draw2DRectangleOutline(core::recti(columns[1] - 5, y + 3, columns[1] + 9, y + 19), white);
        for (int c = 0; c < 6; ++c)
            font->draw(rows[k].cells[c], core::recti(columns[c] + (c == 1 ? 14 : 0), y, panel_right, y + row_height),
                       white);
    }
    if (more) {
        wchar_t text[48];
        std::swprintf(text, 48, L"... %u more", static_cast<unsigned>(more));
        const s32 y = panel_top + 4 + row_height * (lines);
        font->draw(text, core::recti(columns[1] + 14, y, panel_right, y + row_height), white);
    }
}

void Capp::draw_standings()
{
    if (!race || race->size() < 2 || !driver)
        return;
    gui::IGUIFont* font = font_small ? font_small : guienv->getSkin()->getFont();
    if (!font)
        return;
    const std::vector<int> order = race->standings();
    Sstanding_row rows[Crace::max_robots];
    for (size_t k = 0; k < order.size() && k < Crace::max_robots; ++k) {
        const int i = order[k];
        const Crace::Sentry& e = race->entry(i);
        const Crobot& r = *e.robot;
        Sstanding_row& row = rows[k];
        row.colour = Crace::colour(i);
        std::swprintf(row.cells[0], 48, L"%u", static_cast<unsigned>(k + 1));
        std::swprintf(row.cells[1], 48, L"%.14s", e.name.c_str());
        std::swprintf(row.cells[2], 48, L"%u", race->counted_laps(i));
        standing_lap_text(row.cells[3], 48, r.lap_times.empty() ? 0 : r.lap_times.getLast());
        standing_lap_text(row.cells[4], 48, race->counted_best(i));
        const std::string gap = e.retired ? "out" : race->gap_text(i, order.front());
        std::swprintf(row.cells[5], 48, L"%.12s", gap.c_str());
    }
    draw_standings_panel(driver, font, rows, std::min(order.size(), static_cast<size_t>(Crace::max_robots)));
}
