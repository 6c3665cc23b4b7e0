// Text from outside reaches the console escaped, cut only between characters, always UTF-8.
#include "base/console_text.h"
#include "support/console_capture.h"

#include <gtest/gtest.h>

namespace {

bool valid_utf8(const std::string& s)
{
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8_char_length(s, i);
        if (!n)
            return false;
        i += n;
    }
    return true;
}

TEST(Console_text, EscapesAndCutsBetweenCharacters)
{
    const std::string smile = "\xF0\x9F\x98\x80"; // U+1F600
    struct Case {
        std::string raw;
        size_t limit;
        std::string shown;
    } cases[] = {
        {"plain", std::string::npos, "plain"},
        {"a\nb\r\t\x1B[2J", std::string::npos, "a\\nb\\r\\t\\x1B[2J"},
        {"caf\xC3\xA9", std::string::npos, "caf\xC3\xA9"},
        {"\xFF\xFE", std::string::npos, "\\xFF\\xFE"},                   // not UTF-8
        {"\xC0\xAF", std::string::npos, "\\xC0\\xAF"},                   // overlong
        {"\xED\xA0\x80", std::string::npos, "\\xED\\xA0\\x80"},          // a surrogate
        {"\xE2\x82", std::string::npos, "\\xE2\\x82"},                   // cut short
        {"a" + smile + smile, 3, "a... (9 bytes in all)"},               // the cut keeps a character whole
        {"a" + smile + smile, 5, "a" + smile + "... (9 bytes in all)"},
    };
    for (const Case& c : cases) {
        const std::string shown = console_text(c.raw, c.limit);
        EXPECT_EQ(shown, c.shown) << c.raw;
        EXPECT_TRUE(valid_utf8(shown)) << c.raw;
    }
}

TEST(Console_text, PrefixCountsCharacters)
{
    std::string name = "a";
    for (int i = 0; i < 50; ++i)
        name += "\xF0\x9F\x98\x80";
    EXPECT_EQ(utf8_prefix(name, 200), name); // 51 characters, 201 bytes
    const std::string cut = utf8_prefix(name, 3);
    EXPECT_EQ(cut, "a\xF0\x9F\x98\x80\xF0\x9F\x98\x80");
    EXPECT_TRUE(valid_utf8(utf8_prefix(std::string(300, 'x') + name, 200)));
    EXPECT_EQ(utf8_prefix(std::string(300, 'x'), 200).size(), 200u);
}

} // namespace

// Every console line goes through one sink: a test (or a host program) takes them whole, long
// ones too, and the console is the console again once it lets go.
TEST(Console_sink, TakesEveryWriteAndGivesBack)
{
    std::string outer;
    const Console_sink before = set_console_sink([&](const std::string& t) { outer += t; });
    {
        test_support::Console_capture inner;
        console_printf("Run: %u laps, best %s\n", 5u, "5.520 s");
        const std::string long_name(2000, 'x');
        console_printf("Robot description refused: %s\n", long_name.c_str());
        console_write("load pak ...");
        EXPECT_EQ(inner.text(), "Run: 5 laps, best 5.520 s\nRobot description refused: " + long_name + "\nload pak ...");
    }
    console_write("after\n");
    EXPECT_EQ(outer, "after\n");
    set_console_sink(before);
}
