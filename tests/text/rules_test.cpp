/*
 * Tests the two lookup tables by exact comparison. FindTitleRule returns the translated title only
 * for a whole title that equals one of the two readings unit for unit, and an empty string
 * otherwise. FindFontRule returns a pair whose first part must match face, height, width and
 * weight together, and whose second part is the replacement. Every face in the table must fit a
 * LOGFONT face field with its NUL.
 */
#include <gtest/gtest.h>

#include <string>

#include "text/font_rules.h"
#include "text/title_rules.h"

namespace {

// The single replacement title both readings must map to.
const std::wstring Translated = L"Quillmere Orrison \u7FFB\u8BD1\u8865\u4E01";
// The game's title read in code page 932, and the same bytes read in code page 936.
const std::wstring TitleJapanese = L"\u30AF\u30A4\u30EB\u30DF\u30A2\u3000\u4F53\u9A13\u7248";
const std::wstring TitleUnderChinese = L"\u50CB\u50C0\u5116\u5108\u50BE\u4E02\u61F1\u5C21\u6589";
// The Gothic face's Shift-JIS bytes read in code page 936.
const std::wstring GothicUnderChinese = L"\u4FF5\u4FFD \u50D1\u50D4\u50E2\u50CB";

// Near misses, such as a trailing blank, one changed space or a prefix, must give an empty result,
// as must the replacement itself.
TEST(TitleRules, WholeTitleMatchesUnitForUnit) {
    struct Case {
        const char* name;
        std::wstring title;
        std::wstring expected;
    };
    const Case cases[] = {
        {"Japanese reading", TitleJapanese, Translated},
        {"Chinese reading", TitleUnderChinese, Translated},
        {"trailing blank", TitleJapanese + L" ", L""},
        {"ASCII space for the ideographic one", L"\u30AF\u30A4\u30EB\u30DF\u30A2 \u4F53\u9A13\u7248", L""},
        {"half-width katakana", L"\uFF78\u30A4\u30EB\u30DF\u30A2\u3000\u4F53\u9A13\u7248", L""},
        {"part of the title", TitleJapanese.substr(0, 5), L""},
        {"empty", L"", L""},
        {"the replacement itself", Translated, L""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindTitleRule(c.title), c.expected) << c.name;
    }
}

// The face must match exactly, and the height's sign counts: 112 is not -112.
TEST(FontRules, MatchNeedsFaceHeightWidthAndWeight) {
    struct Case {
        const char* name;
        std::wstring face;
        std::int32_t height, width, weight;
        bool matched;
    };
    const Case cases[] = {
        {"the rule", GothicUnderChinese, -112, 0, 400, true},
        {"height -111", GothicUnderChinese, -111, 0, 400, false},
        {"height 112", GothicUnderChinese, 112, 0, 400, false},
        {"width 1", GothicUnderChinese, -112, 1, 400, false},
        {"weight 700", GothicUnderChinese, -112, 0, 700, false},
        {"trailing blank", GothicUnderChinese + L" ", -112, 0, 400, false},
        {"Japanese face", L"\uFF2D\uFF33 \u30B4\u30B7\u30C3\u30AF", -112, 0, 400, false},
        {"replacement face", L"SimHei", -112, 0, 400, false},
        {"empty face", L"", -112, 0, 400, false},
    };
    for (const Case& c : cases) {
        // A null result means no rule; otherwise rule->second is what the font is replaced with.
        const FontRule* rule = FindFontRule(c.face, c.height, c.width, c.weight);
        EXPECT_EQ(rule != nullptr, c.matched) << c.name;
        if (rule != nullptr) {
            EXPECT_EQ(rule->second.face, L"SimHei");
            EXPECT_EQ(rule->second.height, -112);
            EXPECT_EQ(rule->second.width, 0);
            EXPECT_EQ(rule->second.weight, 400);
        }
    }
}

TEST(FontRules, EveryFaceFitsLogFontWithItsNul) {
    for (const FontRule& rule : FontRules) {
        // LF_FACESIZE is 32 units including the NUL, so a face may hold at most 31.
        EXPECT_LE(rule.first.face.size(), 31u);
        EXPECT_LE(rule.second.face.size(), 31u);
    }
}

}  // namespace
