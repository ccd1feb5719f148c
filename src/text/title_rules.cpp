#include "text/title_rules.h"

#include "runtime/base/init_order.h"

namespace {

// The translated title: the title word, the credit and 翻译补丁.
constexpr const wchar_t* TranslatedTitle = L"Quillmere Orrison \u7FFB\u8BD1\u8865\u4E01";

}  // namespace

VORNIDE_INIT(PlaceTitleRules) std::vector<TitleRule> TitleRules = {
    // The game's title as it reads in code page 932: クイルミア　体験版.
    {L"\u30AF\u30A4\u30EB\u30DF\u30A2\u3000\u4F53\u9A13\u7248", TranslatedTitle},
    // The same Shift-JIS bytes as they read under the Chinese ANSI code page (936): 僋僀儖儈傾丂懱尡斉.
    {L"\u50CB\u50C0\u5116\u5108\u50BE\u4E02\u61F1\u5C21\u6589", TranslatedTitle},
};

std::wstring FindTitleRule(const std::wstring& title) {
    for (const TitleRule& rule : TitleRules) {
        if (rule.first == title) {
            return rule.second;
        }
    }
    return {};
}
