// The compiled character table, checked against the platform's own code pages 932 and 936: the
// generator classifies with its own codecs, this test with the tables of the system it runs on.
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "text/char_table.h"

namespace {

// The bytes of one unit in a code page as one big-endian number, or 0 when the code page has no
// exact form for it: a best-fit substitute, or bytes that do not convert back, do not count.
unsigned Encode(UINT codePage, char16_t unit) {
    const wchar_t wide = static_cast<wchar_t>(unit);
    char bytes[4] = {};
    BOOL usedDefault = FALSE;
    const int count = WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, &wide, 1, bytes,
                                          sizeof bytes, nullptr, &usedDefault);
    if (count <= 0 || usedDefault) {
        return 0;
    }
    wchar_t back[2] = {};
    if (MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes, count, back, 2) != 1 ||
        back[0] != wide) {
        return 0;
    }
    unsigned value = 0;
    for (int i = 0; i < count; ++i) {
        value = value << 8 | static_cast<unsigned char>(bytes[i]);
    }
    return value;
}

enum class Sjis { Absent, Kanji1, Kanji2, OtherJis, IbmExtension, Other };

// Where a unit lies in code page 932.
Sjis ClassifySjis(char16_t unit) {
    const unsigned code = Encode(932, unit);
    if (code == 0) {
        return Sjis::Absent;
    }
    if (code >= 0x889F && code <= 0x9872) {
        return Sjis::Kanji1;
    }
    if (code >= 0x989F && code <= 0xEAA4) {
        return Sjis::Kanji2;
    }
    const unsigned lead = code >> 8;
    if ((lead >= 0x81 && lead <= 0x84) || (lead >= 0x88 && lead <= 0x9F) ||
        (lead >= 0xE0 && lead <= 0xEA)) {
        return Sjis::OtherJis;
    }
    if ((code >= 0xED40 && code <= 0xEEFC) || (code >= 0xFA40 && code <= 0xFC4B)) {
        return Sjis::IbmExtension;
    }
    return Sjis::Other;
}

enum class Gb { Absent, SingleByte, Hanzi1, Hanzi2, OtherGb2312, GbkOnly };

// Where a unit lies in code page 936.
Gb ClassifyGb(char16_t unit) {
    const unsigned code = Encode(936, unit);
    if (code == 0) {
        return Gb::Absent;
    }
    if (code < 0x100) {
        return Gb::SingleByte;
    }
    const unsigned lead = code >> 8;
    if ((code & 0xFF) < 0xA1 || lead < 0xA1) {
        return Gb::GbkOnly;
    }
    if (lead >= 0xB0 && lead <= 0xD7) {
        return Gb::Hanzi1;
    }
    if (lead >= 0xD8 && lead <= 0xF7) {
        return Gb::Hanzi2;
    }
    return lead <= 0xA9 ? Gb::OtherGb2312 : Gb::GbkOnly;
}

bool IsIdeograph(char16_t unit) { return unit >= 0x4E00 && unit <= 0x9FFF; }

bool IsMarkSource(char16_t unit) { return unit == u'\u30FB' || unit == u'\u30FC'; }

std::string Name(char16_t unit) {
    char text[8];
    wsprintfA(text, "U+%04X", static_cast<unsigned>(unit));
    return text;
}

}  // namespace

// The classification rests on these codes; if the platform's tables moved, every count below would
// mean something else.
TEST(CharTableCodePages, ClassifyKnownCharacters) {
    struct Case {
        char16_t unit;
        unsigned cp932;
        Sjis sjis;
        unsigned cp936;
        Gb gb;
    };
    const Case cases[] = {
        {u'\u4E9C', 0x889F, Sjis::Kanji1, 0x8184, Gb::GbkOnly},    // 亜, first first-level kanji
        {u'\u8155', 0x9872, Sjis::Kanji1, 0xCDF3, Gb::Hanzi1},      // 腕, last first-level kanji
        {u'\u5F0C', 0x989F, Sjis::Kanji2, 0x8F6F, Gb::GbkOnly},     // 弌, first second-level kanji
        {u'\u7199', 0xEAA4, Sjis::Kanji2, 0xCEF5, Gb::Hanzi1},      // 熙, last second-level kanji
        {u'\u5FB7', 0xFABA, Sjis::IbmExtension, 0xB5C2, Gb::Hanzi1},  // 德
        {u'\u8FD9', 0, Sjis::Absent, 0xD5E2, Gb::Hanzi1},           // 这
        {u'\u4E8D', 0, Sjis::Absent, 0xD8A1, Gb::Hanzi2},           // 亍, first second-level hanzi
        {u'\u9F44', 0, Sjis::Absent, 0xF7FE, Gb::Hanzi2},           // 齄, last second-level hanzi
        {u'\u4E02', 0, Sjis::Absent, 0x8140, Gb::GbkOnly},          // 丂
        {u'\u30FB', 0x8145, Sjis::OtherJis, 0, Gb::Absent},         // katakana middle dot
        {u'\u30FC', 0x815B, Sjis::OtherJis, 0xA960, Gb::GbkOnly},   // prolonged sound mark
        {u'\u00B7', 0, Sjis::Absent, 0xA1A4, Gb::OtherGb2312},      // best fit would give 0x8145
        {u'\u2014', 0, Sjis::Absent, 0xA1AA, Gb::OtherGb2312},      // 932 has U+2015 at 0x815C
        {u'A', 0x41, Sjis::Other, 0x41, Gb::SingleByte},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Name(c.unit));
        EXPECT_EQ(Encode(932, c.unit), c.cp932);
        EXPECT_EQ(ClassifySjis(c.unit), c.sjis);
        EXPECT_EQ(Encode(936, c.unit), c.cp936);
        EXPECT_EQ(ClassifyGb(c.unit), c.gb);
    }
}

TEST(CharTable, ListedRowsStandAtTheirPlaces) {
    struct Row {
        size_t index;
        char16_t source;
        char16_t drawn;
    };
    const Row rows[] = {
        {0, u'\u9019', u'\u8FD9'},    {1, u'\u8AAC', u'\u8BF4'},    {2, u'\u70BA', u'\u4E3A'},
        {3, u'\u51DC', u'\u4F60'},    {4, u'\u5011', u'\u4EEC'},    {5, u'\u6642', u'\u65F6'},
        {6, u'\u904E', u'\u8FC7'},    {7, u'\u5BFE', u'\u5BF9'},    {8, u'\u9EBC', u'\u4E48'},
        {9, u'\u7464', u'\u5979'},    {61, u'\u5FB3', u'\u5FB7'},   {324, u'\u5925', u'\u4F19'},
        {1239, u'\u91DB', u'\u7806'}, {2994, u'\u9F54', u'\u9F80'}, {2995, u'\u59F6', u'\u80E8'},
        {2996, u'\u9C60', u'\u9C99'}, {2997, u'\u30FB', u'\u00B7'}, {2998, u'\u30FC', u'\u2014'},
    };
    ASSERT_EQ(CharPairs.size(), 2999u);
    for (const Row& row : rows) {
        SCOPED_TRACE("row " + std::to_string(row.index));
        EXPECT_EQ(CharPairs[row.index].source, row.source);
        EXPECT_EQ(CharPairs[row.index].drawn, row.drawn);
    }
}

TEST(CharTable, UnitsAreDistinctDisjointAndPlain) {
    std::set<char16_t> sources;
    std::set<char16_t> drawn;
    for (const CharPair& pair : CharPairs) {
        for (char16_t unit : {pair.source, pair.drawn}) {
            EXPECT_NE(unit, 0);
            EXPECT_FALSE(unit >= 0xD800 && unit <= 0xDFFF) << Name(unit);
        }
        sources.insert(pair.source);
        drawn.insert(pair.drawn);
    }
    EXPECT_EQ(sources.size(), CharPairs.size());
    EXPECT_EQ(drawn.size(), CharPairs.size());
    for (char16_t unit : drawn) {
        EXPECT_EQ(sources.count(unit), 0u) << Name(unit) << " is both a source and drawn";
    }
}

TEST(CharTable, SourcesAreJisX0208) {
    std::map<Sjis, int> levels;
    int inGb2312 = 0;
    for (const CharPair& pair : CharPairs) {
        SCOPED_TRACE(Name(pair.source));
        const Sjis level = ClassifySjis(pair.source);
        if (IsMarkSource(pair.source)) {
            EXPECT_EQ(level, Sjis::OtherJis);
            continue;
        }
        EXPECT_TRUE(IsIdeograph(pair.source));
        ++levels[level];
        const Gb gb = ClassifyGb(pair.source);
        inGb2312 += gb == Gb::Hanzi1 || gb == Gb::Hanzi2;
    }
    EXPECT_EQ(levels[Sjis::Kanji1], 1055);
    EXPECT_EQ(levels[Sjis::Kanji2], 1942);
    EXPECT_EQ(levels.size(), 2u) << "a source outside the two kanji levels";
    EXPECT_EQ(inGb2312, 53);
}

TEST(CharTable, DrawnUnitsAreChineseAndNotJisX0208) {
    std::map<Sjis, int> inCp932;
    std::map<Gb, int> inCp936;
    for (const CharPair& pair : CharPairs) {
        SCOPED_TRACE(Name(pair.drawn));
        const Sjis sjis = ClassifySjis(pair.drawn);
        EXPECT_TRUE(sjis == Sjis::Absent || sjis == Sjis::IbmExtension);
        ++inCp932[sjis];
        const Gb gb = ClassifyGb(pair.drawn);
        if (IsMarkSource(pair.source)) {
            EXPECT_EQ(pair.drawn, pair.source == u'\u30FB' ? u'\u00B7' : u'\u2014');
            EXPECT_EQ(gb, Gb::OtherGb2312);
            continue;
        }
        EXPECT_TRUE(IsIdeograph(pair.drawn));
        ++inCp936[gb];
    }
    EXPECT_EQ(inCp932[Sjis::IbmExtension], 46);
    EXPECT_EQ(inCp932[Sjis::Absent], 2953);
    EXPECT_EQ(inCp936[Gb::Hanzi1], 1378);
    EXPECT_EQ(inCp936[Gb::Hanzi2], 1488);
    EXPECT_EQ(inCp936[Gb::GbkOnly], 131);
}
