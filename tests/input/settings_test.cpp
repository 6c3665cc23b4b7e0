// The settings file: section rules, echoed lines, stored values and number conversion.
#include "input/settings.h"
#include "support/scratch.h"
#include "support/null_device.h"

#include <gtest/gtest.h>

#include <memory>

using namespace irr;
using test_support::Scratch_dir;
using test_support::Working_dir;

namespace {

// What one load() left behind. The settings object is kept alive so that a test can query its
// values after the file has been read.
struct Loaded {
    bool ok = false;
    std::string echoed;
    std::unique_ptr<Csettings> settings;
};

// Each test gets its own device and scratch folder, while repeated loads within one test share
// both.
class Settings_file : public ::testing::Test {
protected:
    void SetUp() override
    {
        device_ = test_support::create_null_device();
        // A fatal failure here skips the test body, but GoogleTest still calls TearDown(), which
        // is why that checks the pointer.
        ASSERT_NE(device_, nullptr);
    }
    void TearDown() override
    {
        // The Loaded results are locals of the test body, so their settings objects, which were
        // given this device, are destroyed before it is dropped.
        if (device_)
            device_->drop();
    }

    // Loads `xml` as "xqv.xml" from a scratch working folder; no file when `xml` is null.
    Loaded load(const char* xml)
    {
        // Must stay in scope until load() returns, because the settings are opened by a relative
        // name.
        Working_dir cwd(dir_.path());
        // Null and "" differ: "" writes an empty file. Null only skips the writing, so after an
        // earlier load in the same test the old file would still be found.
        if (xml)
            test_support::write_file(dir_.file("xqv.xml"), xml);
        Loaded r;
        r.settings.reset(new Csettings(device_, L"xqv.xml"));
        ::testing::internal::CaptureStdout();
        // Only this call runs under the capture, so the echoed text holds nothing printed by the
        // constructor.
        r.ok = r.settings->load();
        // Also ends the capture; GoogleTest allows one at a time, so the next load() depends on
        // it.
        r.echoed = ::testing::internal::GetCapturedStdout();
        return r;
    }

    Scratch_dir dir_;
    // Holds the reference that TearDown() drops.
    IrrlichtDevice* device_ = nullptr;
};

// One settings file with the exact console text it must produce and the three numbers read back. A
// 0 is expected both for a setting that is absent and for one without a number.
struct File_case {
    const char* name;
    const char* xml;
    const char* echoed;
    int device, direction, throttle;
};

// Many rows turn on one rule: any end tag inside the section closes it, while a self-closing
// element does not. With <setting .../> the section goes on; after <setting ...></setting> the
// device just read is kept, but the direction behind it is neither echoed nor stored. Echo and
// storage are separate too: "Device" is echoed as written, yet a query for "device" gives 0.
const File_case file_cases[] = {
    {"complete", R"(<?xml version="1.0"?>
<joystick>
  <setting name="device" value="1"/>
  <setting name="direction" value="2"/>
  <setting name="throttle" value="3"/>
</joystick>)",
     "joystick:device 1\njoystick:direction 2\njoystick:throttle 3\n", 1, 2, 3},
    {"empty file", "", "", 0, 0, 0},
    {"no joystick element", R"(<config><setting name="device" value="4"/></config>)", "", 0, 0, 0},
    {"element names in any case", R"(<JoyStick><SETTING name="device" value="2"/></JoyStick>)",
     "joystick:device 2\n", 2, 0, 0},
    {"setting names are case-sensitive", R"(<joystick><setting name="Device" value="1"/></joystick>)",
     "joystick:Device 1\n", 0, 0, 0},
    {"second value wins, both echoed",
     R"(<joystick><setting name="device" value="1"/><setting name="device" value="5"/></joystick>)",
     "joystick:device 1\njoystick:device 5\n", 5, 0, 0},
    {"own end tag ends the section",
     R"(<joystick><setting name="device" value="1"></setting><setting name="direction" value="3"/></joystick>)",
     "joystick:device 1\n", 1, 0, 0},
    {"nested end tag ends the section",
     R"(<joystick><note>x</note><setting name="device" value="1"/></joystick>)", "", 0, 0, 0},
    {"second joystick element reopens",
     R"(<root><joystick><a></a></joystick><joystick><setting name="throttle" value="4"/></joystick></root>)",
     "joystick:throttle 4\n", 0, 0, 4},
    {"setting outside the section", R"(<setting name="device" value="1"/><joystick/>)", "", 0, 0, 0},
    {"missing name and value", R"(<joystick><setting value="5"/><setting name="direction"/></joystick>)",
     "joystick: 5\njoystick:direction \n", 0, 0, 0},
    {"comments and text skipped",
     R"(<!-- c --><joystick>text<!-- d --><setting name="throttle" value="2"/></joystick>)",
     "joystick:throttle 2\n", 0, 0, 2},
    {"malformed XML keeps what came through",
     R"(<joystick><setting name="device" value="3"/><setting name="direction" value=)",
     "joystick:device 3\njoystick:direction \n", 3, 0, 0},
    // Files cut short: the engine's reader used to run past its buffer on these.
    {"cut inside a tag name", R"(<joystick><setting name="device" value="3"/><sett)", "joystick:device 3\n", 3, 0, 0},
    {"cut after an attribute name", R"(<joystick><setting name="device" value="3"/><setting name)",
     "joystick:device 3\njoystick: \n", 3, 0, 0},
    {"cut inside a comment", R"(<joystick><setting name="device" value="3"/><!-- never <closed)",
     "joystick:device 3\n", 3, 0, 0},
    {"cut inside an end tag", R"(<joystick><setting name="device" value="3"/></joyst)", "joystick:device 3\n", 3, 0, 0},
    {"cut inside the declaration", R"(<?xml version="1.0")", "", 0, 0, 0},
    {"a lone bracket", "<", "", 0, 0, 0},
    {"a comment too short to be one", R"(<joystick><!x><setting name="device" value="6"/></joystick>)",
     "joystick:device 6\n", 6, 0, 0},
};

TEST_F(Settings_file, FileCases)
{
    for (const File_case& c : file_cases) {
        SCOPED_TRACE(c.name);
        // A new settings object for every row, so no value from the row before can satisfy a
        // check.
        const Loaded r = load(c.xml);
        // Empty, malformed and cut files count as loaded too; what fails is a file that is not
        // there.
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.echoed, c.echoed);
        EXPECT_EQ(r.settings->get_int(L"joystick:device"), c.device);
        EXPECT_EQ(r.settings->get_int(L"joystick:direction"), c.direction);
        EXPECT_EQ(r.settings->get_int(L"joystick:throttle"), c.throttle);
    }
}

TEST_F(Settings_file, MissingFileFailsSilently)
{
    // Works because the fixture's folder is new for this test and nothing has written a file into
    // it.
    const Loaded r = load(nullptr);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.echoed, "");
}

TEST_F(Settings_file, GetReturnsTheStoredTextOrEmpty)
{
    // The leading space and the trailing letter show that the text is stored untouched; conversion
    // happens only when a number is asked for.
    const Loaded r = load(R"(<joystick><setting name="device" value=" 7x"/></joystick>)");
    EXPECT_EQ(r.settings->get(L"joystick:device"), core::stringw(L" 7x"));
    EXPECT_EQ(r.settings->get(L"joystick:nothing"), core::stringw(L""));
    // The section is part of the key, so the bare setting name finds nothing.
    EXPECT_EQ(r.settings->get(L"device"), core::stringw(L""));
}

struct Conversion {
    const char* text;
    s32 value;
};

TEST(Settings_conversion, LeadingSignAndDigitsSaturating)
{
    // Reading stops at the first character that does not fit: "12abc" gives 12, while " 2" stops
    // at its space and gives 0. Larger values stick at the nearest end of the 32-bit range instead
    // of wrapping. The lowest value is written as -2147483647 - 1 because 2147483648 alone does
    // not fit an int.
    const Conversion cases[] = {
        {"+3", 3},
        {"-1", -1},
        {"2 ", 2},
        {" 2", 0},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"12abc", 12},
        {"007", 7},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
        {"4294967295", 2147483647},
        {"10000000000", 2147483647}, // the engine's own conversion gives 1410065408
        {"99999999999999999999999999999999", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"-2147483649", -2147483647 - 1},
        {"-10000000000", -2147483647 - 1},
    };
    for (const Conversion& c : cases)
        EXPECT_EQ(settings_text_to_int(c.text), c.value) << '"' << c.text << '"';
}

} // namespace

namespace {

// Cut-short files in UTF-16, both byte orders, and text after a NUL: read without running
// past the text (the sanitized build checks that).
TEST(Settings_guard, OtherEncodingsAndNulCutShort)
{
    // This test does not use the fixture, so it drops the device itself at the end, after the
    // settings object of each pass is gone.
    IrrlichtDevice* device = test_support::create_null_device();
    ASSERT_NE(device, nullptr);
    Scratch_dir dir;
    // Declared after the scratch folder and therefore destroyed first, so the working folder is
    // left before it is removed.
    Working_dir cwd(dir.path());
    // Writes a byte order mark, then two bytes per character with a zero as the high byte, which
    // is right for ASCII input only. '<' (3C) becomes 00 3C in big-endian order and 3C 00 in
    // little-endian order.
    auto utf16 = [](const std::string& text, bool big) {
        std::string out = big ? std::string("\xFE\xFF", 2) : std::string("\xFF\xFE", 2);
        for (char c : text) {
            out += big ? '\0' : c;
            out += big ? c : '\0';
        }
        return out;
    };
    const std::string complete = "<joystick><setting name=\"device\" value=\"4\"/></joystick>";
    // Ends inside an attribute name of the second element, so the device value 4 before it must
    // survive.
    const std::string cut = "<joystick><setting name=\"device\" value=\"4\"/><setting na";
    // An array and not a pointer, so that sizeof counts the bytes behind the NUL as well. The
    // second setting there would give 5; expecting 4 shows that it is not used.
    static const char after_nul[] = "<joystick><setting name=\"device\" value=\"4\"/>\0<setting name=\"device\" value=\"5\"";
    static const char nul_in_utf16[] = "\xFE\xFF\0<\0j\0\0\0<\0a\0 \0b";
    const struct {
        // A std::string with an explicit length, since a plain C string would end at the first
        // zero byte.
        std::string bytes;
        int device;
    } cases[] = {
        {utf16(complete, false), 4}, {utf16(complete, true), 4}, {utf16(cut, false), 4}, {utf16(cut, true), 4},
        {std::string(after_nul, sizeof after_nul - 1), 4},
        {std::string(nul_in_utf16, sizeof nul_in_utf16 - 1), 0},
    };
    for (const auto& c : cases) {
        test_support::write_file(dir.file("xqv.xml"), c.bytes);
        Csettings settings(device, L"xqv.xml");
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(settings.load());
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(settings.get_int(L"joystick:device"), c.device);
    }
    device->drop();
}

} // namespace
