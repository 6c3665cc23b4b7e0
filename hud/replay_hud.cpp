// A replay's own HUD: its line (time, length, speed) and, for several robots, their standings
// at that moment; the overlay draws what the run recorded rather than measuring anew.
#include "app/app.h"
#include "app/race.h"
#include "app/replay.h"
#include "hud/hud.h"
#include "sim/lidar_animator.h"
#include "sim/sensor.h"

#include <vector>

#include <algorithm>
#include <cwchar>

using namespace irr;

namespace {

// Rows that fit below the panel's top on a 1080-line screen.
constexpr size_t max_rows = 30;

} // namespace

void Capp::draw_replay()
{
    if (!replay || !driver)
        return;
    gui::IGUIFont* font = font_small ? font_small : guienv->getSkin()->getFont();
    if (!font)
        return;
    const std::wstring line = replay->status_line();
    // Between the lap panel (left) and the acceleration diagram (right).
    const core::recti clip_line(420, 14, 1310, 50);
    driver->draw2DRectangle(video::SColor(150, 0, 0, 0), core::recti(420, 14, 1310, 50));
    font->draw(line.c_str(), core::recti(432, 18, 1310, 50), video::SColor(255, 255, 255, 255), false, false,
               &clip_line);
    if (replay->size() < 2)
        return;
    const std::vector<int> order = replay->standings();
    Sstanding_row rows[max_rows];
    const size_t n = std::min(order.size(), max_rows);
    for (size_t k = 0; k < n; ++k) {
        const int i = order[k];
        const Creplay::Sreplayed& p = replay->robot(i);
        const unsigned laps = replay->laps_now(i);
        Sstanding_row& row = rows[k];
        row.colour = Crace::colour(p.colour);
        std::swprintf(row.cells[0], 48, L"%u", static_cast<unsigned>(k + 1));
        std::swprintf(row.cells[1], 48, L"%.14s", p.name.c_str());
        std::swprintf(row.cells[2], 48, L"%u", laps);
        standing_lap_text(row.cells[3], 48, laps && laps <= p.lap_s.size() ? p.lap_s[laps - 1] : 0);
        standing_lap_text(row.cells[4], 48, best_of(p.lap_s.data(), p.lap_s.size(), laps));
        // The gap as the race's summary gives it.
        const std::string gap = race_gap(replay->standing(i), replay->standing(order.front()), k == 0);
        std::swprintf(row.cells[5], 48, L"%.12s", gap.c_str());
    }
    draw_standings_panel(driver, font, rows, n, order.size());
}

void Capp::draw_recorded_sensors()
{
    if (!replay)
        return;
    const video::SColor red(255, 255, 0, 0);
    video::SMaterial material;
    material.Lighting = false;
    driver->setMaterial(material);
    driver->setTransform(video::ETS_WORLD, core::IdentityMatrix);
    gui::IGUIFont* font = font_small ? font_small : guienv->getSkin()->getFont();
    const Crobot& r = *replay->robot(std::min(std::max(onboard_robot, 0), replay->size() - 1)).robot;
    // Each beam as far as it read (0: nothing within range, no line), and its reading in cm,
    // in the live overlay's order and names for the design's robot.
    // On the stack, the names borrowed: a frame draws without touching the heap.
    struct Shown {
        core::line3df ray;
        f32 distance;
        const char* name;
    };
    constexpr size_t most = 20; // as many as the overlay's column holds
    Shown shown[most];
    size_t count = 0;
    if (r.description().design) {
        shown[0] = {lidar_beam(r.lidar_left_node, 6000), r.lidar_left->distance, "Left"};
        shown[1] = {lidar_beam(r.lidar_right_node, 6000), r.lidar_right->distance, "Right"};
        shown[2] = {lidar_beam(r.lidar_front_node, 6000), r.lidar_front->distance, "Front"};
        shown[3] = {lidar_beam(r.lidar_top_node, 6000), r.lidar_top->distance, "Top"};
        count = 4;
    } else {
        for (const Csensor* sensor : r.sensors)
            if (sensor->kind().casts_rays() && sensor->kind().single && count < most)
                shown[count++] = {sensor->ray(0), sensor->readings()[0], sensor->name().c_str()};
    }
    s32 offset = 0;
    for (size_t i = 0; i < count; ++i) {
        const Shown& b = shown[i];
        const core::line3df& beam = b.ray;
        // Set again for each line: the text drawn before it leaves the driver in 2D.
        driver->setMaterial(material);
        driver->setTransform(video::ETS_WORLD, core::IdentityMatrix);
        if (b.distance > 0)
            driver->draw3DLine(beam.start, beam.start + beam.getVector().normalize() * b.distance, red);
        wchar_t text[64];
        std::swprintf(text, 64, L"%.40s:%d", b.name, static_cast<s32>(b.distance / 10.0f));
        if (font)
            font->draw(text, core::recti(10, 200 + offset, 200, 220 + offset), red, false, false, 0);
        offset += 30;
    }
    draw_fans(r);
}
