// The lidar overlay casts its own rays only while it is switched on.
#include "support/archive.h"
#include "support/null_app.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace irr;
using test_support::Null_app;

namespace {

// Forwards to the node's selector and counts the ray queries it answers.
class Counting_selector : public scene::ITriangleSelector {
public:
    explicit Counting_selector(scene::ITriangleSelector* inner) : inner_(inner) { inner_->grab(); }
    ~Counting_selector() override { inner_->drop(); }
    s32 getTriangleCount() const override { return inner_->getTriangleCount(); }
    void getTriangles(core::triangle3df* t, s32 n, s32& out, const core::matrix4* m = 0) const override
    {
        inner_->getTriangles(t, n, out, m);
    }
    void getTriangles(core::triangle3df* t, s32 n, s32& out, const core::aabbox3d<f32>& b,
                      const core::matrix4* m = 0) const override
    {
        inner_->getTriangles(t, n, out, b, m);
    }
    void getTriangles(core::triangle3df* t, s32 n, s32& out, const core::line3d<f32>& l,
                      const core::matrix4* m = 0) const override
    {
        ++rays;
        inner_->getTriangles(t, n, out, l, m);
    }
    scene::ISceneNode* getSceneNodeForTriangle(u32 i) const override { return inner_->getSceneNodeForTriangle(i); }
    u32 getSelectorCount() const override { return 1; }
    scene::ITriangleSelector* getSelector(u32 i) override { return i == 0 ? this : 0; }
    const scene::ITriangleSelector* getSelector(u32 i) const override { return i == 0 ? this : 0; }

    mutable int rays = 0;

private:
    scene::ITriangleSelector* inner_;
};

Counting_selector* count_rays(scene::ISceneNode* node)
{
    Counting_selector* c = new Counting_selector(node->getTriangleSelector());
    node->setTriangleSelector(c);
    c->drop();
    return c;
}

// Stands in for the small font and keeps what is written where.
class Recording_font : public gui::IGUIFont {
public:
    struct Line {
        std::string text;
        core::recti where;
        u32 colour;
    };
    void draw(const core::stringw& text, const core::rect<s32>& position, video::SColor color, bool, bool,
              const core::rect<s32>*) override
    {
        lines.push_back({core::stringc(text.c_str()).c_str(), position, color.color});
    }
    core::dimension2d<u32> getDimension(const wchar_t*) const override { return {0, 0}; }
    s32 getCharacterFromPos(const wchar_t*, s32) const override { return -1; }
    void setKerningWidth(s32) override {}
    void setKerningHeight(s32) override {}
    s32 getKerningWidth(const wchar_t*, const wchar_t*) const override { return 0; }
    s32 getKerningHeight() const override { return 0; }
    void setInvisibleCharacters(const wchar_t*) override {}

    std::vector<Line> lines;
};

// The overlay's text of two frames after F5 switches it on, through a font that records it.
std::vector<Recording_font::Line> overlay_lines(Null_app& sim)
{
    Capp& app = sim.app();
    Recording_font* font = new Recording_font();
    gui::IGUIFont* small = app.font_small;
    app.font_small = font;
    sim.press(KEY_F5);
    sim.frame(16);
    sim.frame(16);
    app.font_small = small;
    const std::vector<Recording_font::Line> lines = font->lines;
    font->drop();
    return lines;
}

// Each sensor's line under its own label, on its own row, in red; a beam that meets nothing
// reads 0.
TEST(Lidar_overlay, LabelsRowsAndDistances)
{
    Null_app sim;
    ASSERT_TRUE(sim.started());
    const std::vector<Recording_font::Line> lines = overlay_lines(sim);
    ASSERT_GE(lines.size(), 4u);
    const std::vector<Recording_font::Line> last(lines.end() - 4, lines.end());
    const char* labels[] = {"Left:", "Right:", "Front:", "Top:"};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(labels[i]);
        const Recording_font::Line& line = last[static_cast<size_t>(i)];
        EXPECT_EQ(line.text.rfind(labels[i], 0), 0u) << line.text;
        EXPECT_EQ(line.where, core::recti(10, 200 + 30 * i, 200, 220 + 30 * i));
        EXPECT_EQ(line.colour, 0xFFFF0000u);
    }
    // At the start the slanted side beams meet the walls 700 mm either side about a metre away,
    // and nothing is above.
    const int left = std::stoi(last[0].text.substr(5)), right = std::stoi(last[1].text.substr(6));
    EXPECT_GT(left, 70);
    EXPECT_LT(left, 150);
    EXPECT_EQ(left, right) << "the start stands midway between the walls";
    EXPECT_EQ(last[3].text, "Top:0");
}

// A described beam is drawn as far as it reaches: one of 500 mm, with the wall about a metre
// away, reads 0 and shows 0, as its sensor does; its twin of the design's range shows the wall.
TEST(Lidar_overlay, DescribedBeamShowsWithinItsRange)
{
    const std::string robot = test_support::read_file(ZURIDO_SOURCE_DIR "/robots/small.robot");
    const size_t left = robot.find("lidar left");
    ASSERT_NE(left, std::string::npos);
    const size_t end = robot.find('\n', left);
    Null_app sim(test_support::built_archive(), [&](const test_support::Scratch_dir& dir) {
        std::string text = robot;
        text.insert(end, " range 500");
        test_support::write_file(dir.file("short.robot"), text);
    }, "short.robot");
    ASSERT_TRUE(sim.started()) << sim.init_output();
    std::string shown_left, shown_right;
    for (const Recording_font::Line& line : overlay_lines(sim)) {
        if (line.text.rfind("left:", 0) == 0)
            shown_left = line.text;
        if (line.text.rfind("right:", 0) == 0)
            shown_right = line.text;
    }
    EXPECT_EQ(sim.app().robot.lidar_left->distance, 0);
    EXPECT_EQ(shown_left, "left:0");
    ASSERT_FALSE(shown_right.empty());
    EXPECT_GT(std::stoi(shown_right.substr(6)), 50);
}

TEST(Lidar_overlay, CastsRaysOnlyWhileShown)
{
    Null_app sim;
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    Counting_selector* border = count_rays(app.border_node);
    Counting_selector* arch = count_rays(app.arch_node);

    // Just before the arch, so that the top beam enters the arch's box too.
    app.robot.set_pose(core::vector3df(3000, 25, -5000), app.robot.state.rotation);
    sim.frame(16); // sensors see a node's placement one pass late
    border->rays = arch->rays = 0;
    sim.frame(16); // the sensors alone: three level beams on the border, the top one on the arch
    const int border_sensor = border->rays, arch_sensor = arch->rays;
    EXPECT_EQ(border_sensor, 3);
    EXPECT_EQ(arch_sensor, 1);

    sim.press(KEY_F5);
    border->rays = arch->rays = 0;
    sim.frame(16);
    EXPECT_EQ(border->rays, 2 * border_sensor);
    EXPECT_EQ(arch->rays, 2 * arch_sensor);

    sim.press(KEY_F5);
    border->rays = arch->rays = 0;
    sim.frame(16);
    EXPECT_EQ(border->rays, border_sensor);
    EXPECT_EQ(arch->rays, arch_sensor);
}

} // namespace
