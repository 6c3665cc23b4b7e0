// The head-up display texts as a user reads them.
#include "app/race.h"
#include "hud/hud.h"
#include "sim/robot_animator.h"
#include "support/archive.h"
#include "support/null_app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <vector>

using namespace irr;
using test_support::Null_app;

namespace {

// The stringc temporary lives until the return value has been built, so the pointer from c_str()
// is still valid when its characters are copied into the std::string.
std::string text(gui::IGUIStaticText* t) { return core::stringc(t->getText()).c_str(); }

// Label and time of the three lap rows from top to bottom, then of the best row. The tests fill it
// by position, so changing the field order would silently change what each expected list means.
struct Rows {
    std::string l1, t1, l2, t2, l3, t3, best_label, best;
};

// The initialisers must stay in the field order of Rows; all fields are strings, so a swapped pair
// would still compile.
Rows rows(Capp& app)
{
    return {text(app.hud_lap1_label), text(app.hud_lap1_time), text(app.hud_lap2_label), text(app.hud_lap2_time),
            text(app.hud_lap3_label), text(app.hud_lap3_time), text(app.hud_best_label), text(app.hud_best_time)};
}

// Each field has its own non-fatal check, so one call reports every row that differs instead of
// stopping at the first.
void expect_rows(Capp& app, const Rows& e)
{
    const Rows r = rows(app);
    EXPECT_EQ(r.l1, e.l1);
    EXPECT_EQ(r.t1, e.t1);
    EXPECT_EQ(r.l2, e.l2);
    EXPECT_EQ(r.t2, e.t2);
    EXPECT_EQ(r.l3, e.l3);
    EXPECT_EQ(r.t3, e.t3);
    EXPECT_EQ(r.best_label, e.best_label);
    EXPECT_EQ(r.best, e.best);
}

// Plays the part of a finished lap without driving one: appends the time, lowers the best time if
// needed and redraws the texts. A best time of 0 means that there is none yet, so the first lap
// becomes the best however slow it is.
void complete_lap(Capp& app, f32 seconds)
{
    app.robot.lap_times.push_back(seconds);
    if (app.robot.best_lap_time == 0 || seconds < app.robot.best_lap_time)
        app.robot.best_lap_time = seconds;
    app.update_hud();
}

TEST(Hud, SpeedRoundsHalfUp)
{
    // The pairs fit a factor of 0.0036, as from mm/s to km/h: 138 gives 0.4968 and reads 0, 139
    // gives 0.5004 and reads 1, and 6500 gives 23.4 and reads 23.
    const std::pair<f32, s32> cases[] = {{0, 0}, {138, 0}, {139, 1}, {1000, 4}, {2500, 9}, {6500, 23}, {12582, 45}};
    for (const auto& c : cases)
        EXPECT_EQ(hud_speed_kmh(c.first), c.second) << c.first;
}

TEST(Hud, LapRowsNewestFirstAndKeptAcrossAReset)
{
    Null_app sim;
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    // The placeholder stands only until the first frame, which replaces it with a measured 0.
    EXPECT_EQ(text(app.hud_speed), "--");
    EXPECT_EQ(text(app.hud_speed_unit), "Km/h");
    sim.frame(16);
    EXPECT_EQ(text(app.hud_speed), "0");
    expect_rows(app, {"Lap --", "---s", "Lap --", "---s", "Lap --", "---s", "Best ", "---s"});

    complete_lap(app, 12.5f);
    expect_rows(app, {"Lap 1", "12.50s", "Lap --", "---s", "Lap --", "---s", "Best ", "12.50s  "});

    // Both must be cleared: with 12.5 left as the best time, none of the next four laps would beat
    // it and the best row would not reach 18.00.
    app.robot.lap_times.clear();
    app.robot.best_lap_time = 0;
    for (f32 t : {20.0f, 19.5f, 19.25f, 18.0f})
        complete_lap(app, t);
    // Four laps for three rows: lap 1 with its 20.00 drops out, and the labels keep the laps' own
    // numbers, not the row numbers.
    expect_rows(app, {"Lap 4", "18.00s", "Lap 3", "19.25s", "Lap 2", "19.50s", "Best ", "18.00s  "});

    // After a reset the old rows stay until a new lap rewrites row 1 and the best time.
    app.robot.reset_laps(100000);
    app.update_hud();
    expect_rows(app, {"Lap 4", "18.00s", "Lap 3", "19.25s", "Lap 2", "19.50s", "Best ", "18.00s  "});
    complete_lap(app, 21.0f);
    // 21.00 is slower than the 18.00 shown before, and complete_lap takes it only because the
    // reset left the best time at 0. Rows 2 and 3 stay as they were, since one lap has nothing to
    // put there.
    expect_rows(app, {"Lap 1", "21.00s", "Lap 3", "19.25s", "Lap 2", "19.50s", "Best ", "21.00s  "});

    // The speed is set by hand and shown by a direct update_hud(), with no frame in between whose
    // simulation step could change it.
    app.robot.robot_animator->speed = 6500;
    app.update_hud();
    EXPECT_EQ(text(app.hud_speed), "23");
}

TEST(Hud, LongTimesAreCutToTheTextLimit)
{
    // The limit is nine characters, and this text fills it exactly. The next one would be
    // "123456.79s" with ten, so it loses its unit.
    EXPECT_EQ(core::stringc(hud_time_text("%.2fs", 99999.99f).c_str()), "99999.99s");
    EXPECT_EQ(core::stringc(hud_time_text("%.2fs", 123456.789f).c_str()), "123456.79");
    EXPECT_EQ(core::stringc(hud_time_text("%.2fs  ", 999.99f).c_str()), "999.99s  ");
    // The format ends in two spaces; "1000.00s" has eight characters, so just one of them still
    // fits.
    EXPECT_EQ(core::stringc(hud_time_text("%.2fs  ", 1000.0f).c_str()), "1000.00s ");
    EXPECT_EQ(core::stringc(hud_time_text("%.2fs", 3e38f).c_str()).size(), 9u);
}

TEST(Hud, ShippedBitmapFontsLoad)
{
    Null_app sim;
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    // Fatal checks, because both fonts are dereferenced below.
    ASSERT_NE(app.font_small, nullptr);
    ASSERT_NE(app.font_large, nullptr);
    // Every printable character has its own glyph: digits are as wide as each other, "W" is
    // wider than "i", and the heights are those the fonts are made for.
    const core::dimension2du small = app.font_small->getDimension(L"Lap 12.50s");
    const core::dimension2du large = app.font_large->getDimension(L"88");
    EXPECT_EQ(small.Height, 20u);
    EXPECT_EQ(large.Height, 68u);
    EXPECT_EQ(app.font_small->getDimension(L"0").Width, app.font_small->getDimension(L"8").Width);
    EXPECT_GT(app.font_small->getDimension(L"W").Width, app.font_small->getDimension(L"i").Width);
    EXPECT_GT(app.font_small->getDimension(L"~").Width, app.font_small->getDimension(L" ").Width);
    // Pixel 0 lies on the first letter, so its index 0 is expected.
    EXPECT_EQ(app.font_small->getCharacterFromPos(L"Best", 0), 0);
}

TEST(Hud, WorksWithoutFonts)
{
    // Declared before the simulator, so the folder with the archive is removed only after the
    // simulator is gone.
    test_support::Scratch_dir dir;
    std::map<std::string, std::string> entries = test_support::read_archive(test_support::built_archive());
    // erase() returns how many entries it removed. The sum of 2 proves that both fonts were in the
    // archive under these names; after a rename the test would otherwise run with the fonts still
    // present.
    ASSERT_EQ(entries.erase("font20.png") + entries.erase("font68.png"), 2u);
    test_support::write_archive(dir.file("no-fonts.pk3"), entries);
    Null_app sim(dir.file("no-fonts.pk3"));
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    EXPECT_EQ(app.font_small, nullptr);
    EXPECT_EQ(app.font_large, nullptr);
    // The overlay writes its distances with the small font, so switching it on takes the frames
    // below through that drawing code with a null font as well.
    app.lidar_overlay_visible = true;
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(sim.frame(16));
    EXPECT_EQ(text(app.hud_speed), "0");
}

} // namespace

namespace {

// A font that only records how low its texts go, for the panel's layout.
struct Extent_font : gui::IGUIFont {
    // Lowest bottom edge of any text drawn so far, in window pixels.
    s32 lowest = 0;
    void draw(const core::stringw&, const core::rect<s32>& position, video::SColor, bool, bool,
              const core::rect<s32>*) override
    {
        // Adds the same height of 20 that getDimension() reports, which turns the top of a text
        // into its bottom edge.
        lowest = std::max(lowest, position.UpperLeftCorner.Y + 20);
    }
    core::dimension2d<u32> getDimension(const wchar_t*) const override { return {10, 20}; }
    s32 getCharacterFromPos(const wchar_t*, s32) const override { return -1; }
    gui::EGUI_FONT_TYPE getType() const override { return gui::EGFT_CUSTOM; }
    void setKerningWidth(s32) override {}
    void setKerningHeight(s32) override {}
    s32 getKerningWidth(const wchar_t* = 0, const wchar_t* = 0) const override { return 0; }
    s32 getKerningHeight() const override { return 0; }
    void setInvisibleCharacters(const wchar_t*) override {}
};

} // namespace

// A replay may show 64 robots: the standings panel stays inside the window, the last row
// saying how many are not shown, and every robot keeps a colour of its own.
TEST(Standings, LongFieldsFitTheWindowInColoursOfTheirOwn)
{
    Null_app sim;
    ASSERT_TRUE(sim.started());
    const u32 height = sim.app().driver->getScreenSize().Height;
    EXPECT_EQ(standing_rows_shown(height, 3), 3u);
    for (size_t total : {16u, 29u, 30u, 64u}) {
        // At most 30 rows are handed over while the total goes along separately: for 64 robots the
        // panel gets 30 rows and is told 64.
        std::vector<Sstanding_row> rows(std::min<size_t>(total, 30));
        for (size_t k = 0; k < rows.size(); ++k)
            std::swprintf(rows[k].cells[1], 48, L"Robot %u", static_cast<unsigned>(k));
        // A new font for each field size, so that the lowest edge of a longer panel is not carried
        // into the next check.
        Extent_font font;
        draw_standings_panel(sim.app().driver, &font, rows.data(), rows.size(), total);
        EXPECT_LE(font.lowest, static_cast<s32>(height)) << total << " robots";
        // Fields of up to 28 robots must be shown whole; for 29, 30 and 64 at least 28 rows must
        // remain.
        EXPECT_GE(standing_rows_shown(height, total), std::min<size_t>(total, 28u));
    }
    std::vector<video::SColor> seen;
    for (int i = 0; i < 64; ++i) {
        const video::SColor c = Crace::colour(i);
        for (size_t j = 0; j < seen.size(); ++j) {
            // The distance is the sum of the three channel differences. The casts to int matter,
            // since the channels are unsigned and a negative difference would wrap. Colours apart
            // by 10, 10 and 4 add up to 24 and would fail.
            const int d = std::abs(static_cast<int>(c.getRed()) - static_cast<int>(seen[j].getRed())) +
                          std::abs(static_cast<int>(c.getGreen()) - static_cast<int>(seen[j].getGreen())) +
                          std::abs(static_cast<int>(c.getBlue()) - static_cast<int>(seen[j].getBlue()));
            EXPECT_GT(d, 24) << "robots " << j << " and " << i << " look alike";
        }
        seen.push_back(c);
    }
}
