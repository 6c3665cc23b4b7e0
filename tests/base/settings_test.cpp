// The settings file: section rules, echoed lines, stored values and number conversion.
#include "base/settings.h"
#include "base/xml_guard.h"
#include "support/console_capture.h"
#include "support/scratch.h"
#include "support/null_device.h"

#include <gtest/gtest.h>

#include <memory>

using namespace irr;
using test_support::Scratch_dir;
using test_support::Working_dir;

namespace {

// What one call of load() leaves behind. It owns the settings, so a test can go on querying values
// after the capture and the working folder object are gone. It is destroyed with the test body,
// before TearDown drops the device the settings were built with.
struct Loaded {
    bool ok = false;
    std::string echoed;
    std::unique_ptr<Csettings> settings;
};

// GoogleTest builds a new fixture for each test, so every test has its own scratch folder and null
// device, and no settings file carries over from one test to another.
class Settings_file : public ::testing::Test {
protected:
    void SetUp() override
    {
        device_ = test_support::create_null_device();
        // A fatal failure here skips the test body, but TearDown still runs, hence its null check.
        ASSERT_NE(device_, nullptr);
    }
    void TearDown() override
    {
        if (device_)
            device_->drop();
    }

    // Loads `xml` as "xqv.xml" from a scratch working folder; no file when `xml` is null.
    Loaded load(const char* xml)
    {
        // The settings are given a bare file name, so the scratch folder has to be the working
        // folder by the time load() runs.
        Working_dir cwd(dir_.path());
        // Null and "" differ: null writes nothing, while "" writes an empty file, which loads
        // successfully. Null stands for a missing file only if the test has not written one
        // before, as nothing here removes it.
        if (xml)
            test_support::write_file(dir_.file("xqv.xml"), xml);
        Loaded r;
        r.settings.reset(new Csettings(device_, L"xqv.xml"));
        // Capturing starts after the constructor, so `echoed` holds only what load() itself
        // prints.
        test_support::Console_capture console;
        r.ok = r.settings->load();
        r.echoed = console.take();
        return r;
    }

    Scratch_dir dir_;
    IrrlichtDevice* device_ = nullptr;
};

// One settings file and what it should give. A 0 in the last three fields means that the lookup
// gives 0, whether the setting is absent or its text does not convert.
struct File_case {
    const char* name;
    const char* xml;
    const char* echoed;
    int device, direction, throttle;
};

// A self-closed tag leaves the section open, while any end tag closes it: after `</setting>` the
// direction of 3 is neither echoed nor stored, giving 1, 0, 0. In the malformed row the unquoted
// `name=direction value="2"` makes the reader take the next quoted text, so the name becomes "2"
// with no value, echoed as "joystick:2 ".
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
     R"(<joystick><setting name="device" value="3"/><setting name=direction value="2"/></joystick>)",
     "joystick:device 3\njoystick:2 \n", 3, 0, 0},
    {"one setting, one line: control characters escaped",
     "<joystick><setting name=\"device\" value=\"1\nfake:line 2\x1b[2J\"/></joystick>",
     "joystick:device 1\\nfake:line 2\\x1B[2J\n", 1, 0, 0},
    {"comment of four characters", R"(<joystick><!abcd><setting name="device" value="6"/></joystick>)",
     "joystick:device 6\n", 6, 0, 0},
    {"CDATA, empty and filled", R"(<joystick><![CDATA[]]><![CDATA[<x>]]><setting name="device" value="2"/></joystick>)",
     "joystick:device 2\n", 2, 0, 0},
    {"slash then one character", R"(<joystick><setting name="device" value="2" /x></joystick>)", "joystick:device 2\n", 2,
     0, 0},
};

TEST_F(Settings_file, FileCases)
{
    for (const File_case& c : file_cases) {
        SCOPED_TRACE(c.name);
        const Loaded r = load(c.xml);
        // Every row loads, even the empty file and the one without a joystick element: success
        // does not mean that a setting was found.
        EXPECT_TRUE(r.ok);
        // The echo shows order and repeats, which the stored values cannot: for a device given as
        // 1 and then 5, only 5 is left to look up.
        EXPECT_EQ(r.echoed, c.echoed);
        EXPECT_EQ(r.settings->get_int(L"joystick:device"), c.device);
        EXPECT_EQ(r.settings->get_int(L"joystick:direction"), c.direction);
        EXPECT_EQ(r.settings->get_int(L"joystick:throttle"), c.throttle);
    }
}

// Files on which the engine's reader would leave its text (reading past it, copying a negative
// length, or asking for gigabytes): refused in one line, and start-up fails as without a file.
TEST_F(Settings_file, FilesTheReaderCannotTakeAreRefused)
{
    const struct {
        // A std::string with an explicit length, because some rows hold NUL bytes that would end a
        // plain literal. The 13-byte row is a 4-byte mark, two whole 4-byte characters and one
        // byte left over, hence "cut short".
        std::string bytes;
        const char* why;
    } cases[] = {
        {"<!abc>", "line 1: a comment too short to read (write it as <!-- ... -->)"},
        {"<!ab>", "line 1: a comment too short to read (write it as <!-- ... -->)"},
        {"<joystick>\n<!x><setting name=\"device\" value=\"6\"/>", "line 2: a comment too short to read (write it as <!-- ... -->)"},
        {"<![CDATA]]>", "line 1: a CDATA section ends inside its own opening"},
        {"<![CDAT]]>", "line 1: a CDATA section ends inside its own opening"},
        {"<![CDATA[ never", "line 1: a CDATA section is never closed"},
        {"<", "line 1: a tag is never closed"},
        {"<a b", "line 1: a tag is never closed"},
        {"<joystick>\n<sett", "line 2: a tag is never closed"},
        {"<a /", "line 1: a tag is never closed"},
        {"</a", "line 1: an end tag is never closed"},
        {"<?", "line 1: a declaration is never closed"},
        {R"(<?xml version="1.0")", "line 1: a declaration is never closed"},
        {"<!--", "line 1: a comment is never closed"},
        {"<joystick><!-- never <closed -->", "line 1: a comment is never closed"},
        {R"(<joystick><setting name="device" value=)", "line 1: an attribute has no quoted value"},
        {R"(<joystick><setting name="device" value="3)", "line 1: an attribute value is never closed"},
        {std::string("<joystick>\0<a b", 15), "line 1: a NUL character"},
        {std::string("\xFE\xFF\0<\0j\0\0\0<\0a\0 \0b", 16), "line 1: a NUL character"},
        {std::string("\0\0\xFE\xFF\0\0\0<\0\0\0a\x41", 13), "its last character is cut short"},
        {std::string(xml_size_limit + 1, ' '), "larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // These steps are spelled out because the fixture's load() takes a C string, which would
        // stop at the first NUL byte.
        Working_dir cwd(dir_.path());
        test_support::write_file(dir_.file("xqv.xml"), c.bytes);
        Csettings settings(device_, L"xqv.xml");
        test_support::Console_capture console;
        EXPECT_FALSE(settings.load());
        // The whole output is compared, so a setting echoed before the refusal would fail the test
        // too.
        EXPECT_EQ(console.take(), std::string("Settings file 'xqv.xml' refused: ") + c.why + "\n");
        EXPECT_EQ(settings.values.size(), 0u);
    }
}

TEST_F(Settings_file, MissingFileFailsSilently)
{
    // Unlike an empty file, a missing one makes load() return false, and without a message.
    const Loaded r = load(nullptr);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.echoed, "");
}

TEST_F(Settings_file, GetReturnsTheStoredTextOrEmpty)
{
    const Loaded r = load(R"(<joystick><setting name="device" value=" 7x"/></joystick>)");
    // The text comes back as written, leading space included; only the number conversion
    // interprets it.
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
    // Conversion starts at the first character and stops at the first non-digit after an optional
    // sign: "12abc" gives 12, but " 2" gives 0 because spaces are not skipped. Out-of-range values
    // stop at the nearest limit. The lowest one is written as -2147483647 - 1 because 2147483648
    // does not fit an int.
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
    // The quotes in the message make leading and trailing spaces visible.
    for (const Conversion& c : cases)
        EXPECT_EQ(settings_text_to_int(c.text), c.value) << '"' << c.text << '"';
}

} // namespace

namespace {

// Other encodings the reader knows by their byte order mark read as before.
TEST_F(Settings_file, ByteOrderMarks)
{
    const std::string complete = "<joystick><setting name=\"device\" value=\"4\"/></joystick>";
    // Widens ASCII text to `width` bytes a character, the rest zeros: at width 4 '<' becomes 00 00
    // 00 3C if `big`, else 3C 00 00 00. The mark is copied as given, so it must already be in the
    // matching byte order.
    auto wide = [&](const std::string& bom, int width, bool big) {
        std::string out = bom;
        for (char c : complete)
            for (int b = 0; b < width; ++b)
                out += (big ? b == width - 1 : b == 0) ? c : '\0';
        return out;
    };
    // The 4-byte little-endian mark begins with the 2-byte one, FF FE, so this row also checks
    // that the two are told apart. Marks with zeros need their length given.
    const std::string files[] = {
        "\xEF\xBB\xBF" + complete,
        wide("\xFF\xFE", 2, false),
        wide("\xFE\xFF", 2, true),
        wide(std::string("\xFF\xFE\0\0", 4), 4, false),
        wide(std::string("\0\0\xFE\xFF", 4), 4, true),
    };
    for (const std::string& bytes : files) {
        Working_dir cwd(dir_.path());
        test_support::write_file(dir_.file("xqv.xml"), bytes);
        Csettings settings(device_, L"xqv.xml");
        test_support::Console_capture console;
        EXPECT_TRUE(settings.load());
        EXPECT_EQ(console.take(), "joystick:device 4\n");
        EXPECT_EQ(settings.get_int(L"joystick:device"), 4);
    }
}

} // namespace
