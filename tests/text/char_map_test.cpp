/*
 * Tests RemapString and RemapChar against the global CharMap, which each fixture fills from a few
 * rows of the table. It also tests FillCharMap against the built-in table. log_ collects what
 * RemapString writes, and Take is called after each call so each check sees only that call's
 * lines.
 */
#include "text/char_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"

namespace {

// Rows of the character table as units: {source, drawn}.
struct Row {
    wchar_t source;
    wchar_t drawn;
};

// Includes the two rows for marks. No drawn unit here is also a source, which the drawn-unit cases
// rely on.
const Row SomeRows[] = {
    {0x9019, 0x8FD9}, {0x8AAC, 0x8BF4}, {0x70BA, 0x4E3A}, {0x51DC, 0x4F60}, {0x5011, 0x4EEC},
    {0x6642, 0x65F6}, {0x904E, 0x8FC7}, {0x5BFE, 0x5BF9}, {0x9EBC, 0x4E48}, {0x7464, 0x5979},
    {0x5FB3, 0x5FB7}, {0x5925, 0x4F19}, {0x91DB, 0x7806}, {0x9F54, 0x9F80}, {0x59F6, 0x80E8},
    {0x9C60, 0x9C99}, {0x30FB, 0x00B7}, {0x30FC, 0x2014},
};

// Builds text from raw units, so lone surrogates and NULs can be placed anywhere.
std::wstring Units(std::initializer_list<unsigned> units) {
    std::wstring text;
    for (unsigned unit : units) {
        text.push_back(static_cast<wchar_t>(unit));
    }
    return text;
}

class CharMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        // CharMap is shared by every test, so it is cleared both before and after each one.
        CharMap.clear();
        for (const Row& row : SomeRows) {
            CharMap[row.source] = row.drawn;
        }
    }
    void TearDown() override { CharMap.clear(); }

    LogCapture log_;
};

TEST_F(CharMapTest, RemapStringReplacesKeysInPlaceAndKeepsEverythingElse) {
    struct Case {
        const char* name;
        std::wstring input;
        std::wstring expected;
    };
    // The cases cover NUL inside the text, surrogates, repeated keys and drawn units. A NUL must
    // not stop the scan, and a pair of surrogates is left as it is.
    const Case cases[] = {
        {"empty", L"", L""},
        {"ascii", L"Hello, world", L"Hello, world"},
        {"ideographic punctuation", Units({0x3001, 0x3002}), Units({0x3001, 0x3002})},
        {"two keys", Units({0x9019, 0x8AAC}), Units({0x8FD9, 0x8BF4})},
        {"key between ascii", Units({0x41, 0x9019, 0x42}), Units({0x41, 0x8FD9, 0x42})},
        {"marks", Units({0x30FC, 0x30FB}), Units({0x2014, 0x00B7})},
        {"repeated key", Units({0x9019, 0x41, 0x9019, 0x9019}), Units({0x8FD9, 0x41, 0x8FD9, 0x8FD9})},
        {"drawn unit is no key", Units({0x8FD9, 0x4F60}), Units({0x8FD9, 0x4F60})},
        {"surrogate pair", Units({0xD83D, 0xDE00}), Units({0xD83D, 0xDE00})},
        {"NUL inside", Units({0x9019, 0x0000, 0x8AAC}), Units({0x8FD9, 0x0000, 0x8BF4})},
        {"source that is no form of its drawn unit", Units({0x51DC}), Units({0x4F60})},
    };
    for (const Case& c : cases) {
        std::wstring text = c.input;
        RemapString(text);
        EXPECT_EQ(text, c.expected) << c.name;
        // The size never changes, because each key unit is replaced by exactly one unit in place.
        EXPECT_EQ(text.size(), c.input.size()) << c.name;
        // One line for a call that replaced anything, none otherwise.
        EXPECT_EQ(log_.Take().size(), c.input == c.expected ? 0u : 1u) << c.name;
    }
}

TEST_F(CharMapTest, MessageShowsTextBeforeAndAfter) {
    std::wstring text = Units({0x41, 0x9019, 0x8AAC, 0x9019});
    RemapString(text);
    const std::vector<std::wstring> lines = log_.Take();
    ASSERT_EQ(lines.size(), 1u);
    // The one line starts with four spaces and an arrow, then the whole text before and after,
    // each in quotes.
    EXPECT_EQ(lines[0], L"    -> Mapped \"" + Units({0x41, 0x9019, 0x8AAC, 0x9019}) + L"\" to \"" +
                            Units({0x41, 0x8FD9, 0x8BF4, 0x8FD9}) + L"\"");
}

TEST_F(CharMapTest, EmptyMapChangesNothingAndLogsNothing) {
    CharMap.clear();
    std::wstring text = Units({0x9019, 0x30FC});
    RemapString(text);
    EXPECT_EQ(text, Units({0x9019, 0x30FC}));
    wchar_t unit = 0x9019;
    EXPECT_FALSE(RemapChar(unit));
    EXPECT_EQ(unit, static_cast<wchar_t>(0x9019));
    EXPECT_TRUE(log_.Take().empty());
}

TEST_F(CharMapTest, WithEveryLineDiscardedTheResultIsTheSame) {
    // SetLogSink returns the sink it replaces, so the capturing sink is put back after the call.
    const LogSink capturing = SetLogSink(nullptr);
    std::wstring text = Units({0x41, 0x9019, 0x30FB});
    RemapString(text);
    SetLogSink(capturing);
    EXPECT_EQ(text, Units({0x41, 0x8FD9, 0x00B7}));
    EXPECT_TRUE(log_.Take().empty());
}

// RemapChar reports whether it replaced the unit and never logs, unlike RemapString.
TEST_F(CharMapTest, RemapCharReplacesOnlyKeysAndLogsNothing) {
    struct Case {
        wchar_t input;
        bool replaced;
        wchar_t expected;
    };
    const Case cases[] = {
        {0x30FC, true, 0x2014}, {0x9019, true, 0x8FD9}, {0x0041, false, 0x0041},
        {0x8FD9, false, 0x8FD9}, {0x0000, false, 0x0000}, {0xD83D, false, 0xD83D},
    };
    for (const Case& c : cases) {
        wchar_t unit = c.input;
        EXPECT_EQ(RemapChar(unit), c.replaced) << std::hex << static_cast<unsigned>(c.input);
        EXPECT_EQ(unit, c.expected) << std::hex << static_cast<unsigned>(c.input);
    }
    EXPECT_TRUE(log_.Take().empty());
}

TEST(CharMapFill, BuiltInTableGivesOneEntryPerRow) {
    CharMap.clear();
    // FillCharMap returns 2999, equal to the map's size, so no source appears in two rows.
    EXPECT_EQ(FillCharMap(), 2999u);
    EXPECT_EQ(CharMap.size(), 2999u);
    EXPECT_EQ(CharMap.at(0x9019), static_cast<wchar_t>(0x8FD9));
    EXPECT_EQ(CharMap.at(0x30FC), static_cast<wchar_t>(0x2014));
    EXPECT_EQ(CharMap.count(0x8FD9), 0u);
    // No drawn unit is a key, so remapping text a second time changes nothing more.
    for (const auto& [source, drawn] : CharMap) {
        EXPECT_EQ(CharMap.count(drawn), 0u) << "a drawn unit is also a key";
    }
    CharMap.clear();
}

}  // namespace
