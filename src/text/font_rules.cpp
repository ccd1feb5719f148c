#include "text/font_rules.h"

#include "runtime/base/init_order.h"

VORNIDE_INIT(PlaceFontRules) std::vector<FontRule> FontRules = {
    // "ＭＳ ゴシック" encoded in code page 932 and read back in code page 936: 俵俽 僑僔僢僋.
    {{L"\u4FF5\u4FFD \u50D1\u50D4\u50E2\u50CB", -112, 0, 400}, {L"SimHei", -112, 0, 400}},
};

const FontRule* FindFontRule(std::wstring_view face, std::int32_t height, std::int32_t width,
                             std::int32_t weight) {
    for (const FontRule& rule : FontRules) {
        const FontSpec& match = rule.first;
        if (match.face == face && match.height == height && match.width == width && match.weight == weight) {
            return &rule;
        }
    }
    return nullptr;
}
