#include "hud/hud.h"

#include "app/app.h"
#include "app/race.h"
#include "sim/robot_animator.h"

#include <cmath>
#include <cstdio>
#include <cwchar>
#include <initializer_list>

using namespace irr;

s32 hud_speed_kmh(f32 speed)
{
    const f32 k = 3.6f * speed / 1000.0f + 0.5f;
    return static_cast<s32>(std::floor(k));
}

Shud_text hud_time_text(const char* format, f32 seconds)
{
    char text[64];
    std::snprintf(text, sizeof text, format, static_cast<double>(seconds));
    // The display keeps at most 9 characters; a longer text is cut, never left unterminated.
    Shud_text out;
    size_t i = 0;
    for (; i < 9 && text[i]; ++i)
        out.text[i] = static_cast<wchar_t>(text[i]);
    out.text[i] = 0;
    return out;
}

namespace {

gui::IGUIStaticText* add_text(gui::IGUIEnvironment* env, const wchar_t* text, s32 x0, s32 y0, s32 x1, s32 y1)
{
    return env->addStaticText(text, core::recti(x0, y0, x1, y1), false, true, 0, -1, false);
}

Shud_text lap_label(u32 n)
{
    Shud_text s;
    std::swprintf(s.text, 16, L"Lap %u", n);
    return s;
}

} // namespace

void Capp::create_hud()
{
    // A missing font leaves the override empty: the GUI skin's built-in font draws instead.
    hud_speed_unit = add_text(guienv, L"Km/h", 1700, 20, 1800, 120);
    hud_speed = add_text(guienv, L"--", 1500, 20, 1700, 120);
    hud_speed_unit->setOverrideFont(font_small);
    hud_speed->setOverrideFont(font_large);
    hud_speed_unit->setTextAlignment(gui::EGUIA_UPPERLEFT, gui::EGUIA_UPPERLEFT);
    hud_speed->setTextAlignment(gui::EGUIA_LOWERRIGHT, gui::EGUIA_UPPERLEFT);

    hud_lap1_label = add_text(guienv, L"Lap --", 10, 10, 110, 46);
    hud_lap2_label = add_text(guienv, L"Lap --", 10, 46, 110, 82);
    hud_lap3_label = add_text(guienv, L"Lap --", 10, 82, 110, 118);
    hud_best_label = add_text(guienv, L"Best ", 10, 118, 110, 154);
    hud_lap1_time = add_text(guienv, L"---s", 110, 10, 210, 46);
    hud_lap2_time = add_text(guienv, L"---s", 110, 46, 210, 82);
    hud_lap3_time = add_text(guienv, L"---s", 110, 82, 210, 118);
    hud_best_time = add_text(guienv, L"---s", 110, 118, 210, 154);
    for (gui::IGUIStaticText* t : {hud_lap1_label, hud_lap2_label, hud_lap3_label, hud_best_label, hud_lap1_time,
                                   hud_lap2_time, hud_lap3_time, hud_best_time})
        t->setOverrideFont(font_small);
}

void Capp::update_hud()
{
    // A text is set only when it changes: setting one makes the engine lay it out anew, on
    // the heap, and most frames change nothing.
    const s32 kmh = hud_speed_kmh(robot.robot_animator->speed);
    if (!hud_shown.valid || kmh != hud_shown.kmh) {
        Shud_text speed;
        std::swprintf(speed.text, 16, L"%d", kmh);
        hud_speed->setText(speed.c_str());
        hud_shown.kmh = kmh;
    }

    // In a race the laps are those of the robot the on-board camera rides on (a replay puts
    // that robot's into the application's own fields).
    const int rider = race && !replay && onboard_robot > 0 && onboard_robot < race->size() ? onboard_robot : 0;
    const Crobot& shown = rider ? *race->entry(rider).robot : robot;
    const core::array<f32>& lap_times = shown.lap_times;
    const f32 best_lap_time = shown.best_lap_time;
    const u32 n = lap_times.size();
    const f32 last = n ? lap_times[n - 1] : 0;
    // A replay goes back in time too, and another robot may have fewer laps: rows it has not
    // driven are shown empty again.
    if (hud_shown.valid && (rider != hud_shown.robot || (replay && n < hud_shown.laps))) {
        for (gui::IGUIStaticText* t : {hud_lap1_label, hud_lap2_label, hud_lap3_label})
            t->setText(L"Lap --");
        for (gui::IGUIStaticText* t : {hud_lap1_time, hud_lap2_time, hud_lap3_time, hud_best_time})
            t->setText(L"---s");
    }
    const bool laps_changed = !hud_shown.valid || rider != hud_shown.robot || n != hud_shown.laps ||
                              last != hud_shown.last_lap || best_lap_time != hud_shown.best_lap;
    hud_shown = {true, kmh, n, last, best_lap_time, rider};
    if (!laps_changed)
        return;
    if (n >= 1) {
        hud_lap1_label->setText(lap_label(n).c_str());
        hud_lap1_time->setText(hud_time_text("%.2fs", lap_times[n - 1]).c_str());
        hud_best_time->setText(hud_time_text("%.2fs  ", best_lap_time).c_str());
    }
    if (n >= 2) {
        hud_lap2_label->setText(lap_label(n - 1).c_str());
        hud_lap2_time->setText(hud_time_text("%.2fs", lap_times[n - 2]).c_str());
    }
    if (n >= 3) {
        hud_lap3_label->setText(lap_label(n - 2).c_str());
        hud_lap3_time->setText(hud_time_text("%.2fs", lap_times[n - 3]).c_str());
    }
}
