#pragma once
// The built-in font rule: a font request with the Japanese Gothic face (as it reads under the
// Chinese ANSI code page) and the game's size and weight is made as the Chinese replacement font.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct FontSpec {
    std::wstring face;  // without NUL; at most 31 units, so it fits lfFaceName with its NUL
    std::int32_t height;
    std::int32_t width;
    std::int32_t weight;
};

// First the font that a request must match, then the font that is made instead.
using FontRule = std::pair<FontSpec, FontSpec>;

extern std::vector<FontRule> FontRules;

// The first rule whose match face equals `face` unit for unit and whose height, width and weight
// equal the request's; null when none does.
const FontRule* FindFontRule(std::wstring_view face, std::int32_t height, std::int32_t width,
                             std::int32_t weight);
