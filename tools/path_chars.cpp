/*
 * Decides whether the game can open a relative path, judged by whether every character of it lies
 * in one of the two code pages the library reads paths in (932 or 936), and if not, builds a
 * sentence saying why. Membership is a lookup in a bit table per code page that covers only
 * characters below U+10000. When a character fits neither code page, the substitute and
 * composition tables supply the character the game asks for instead, if they list one. A path
 * whose characters each fit one page or the other, but not all the same page, gets its own
 * sentence.
 */
#include "path_chars.h"

#include "path_text.h"

#include <algorithm>

namespace {

// Each of the 2048 words holds 32 bits, so the table covers U+0000 to U+FFFF; anything above is
// never in the set. For example, U+301C reads word 0x180, bit 28.
bool InSet(const std::array<std::uint32_t, 2048>& set, char32_t c) {
    return c < 0x10000 && (set[c >> 5] >> (c & 31) & 1) != 0;
}

// Gives four hex digits, five above U+FFFF and six above U+FFFFF; for example, 0x1F600 gives
// "U+1F600".
std::string CodeOf(char32_t c) {
    constexpr char digits[] = "0123456789ABCDEF";
    std::string text = "U+";
    for (int shift = c > 0xFFFFF ? 20 : c > 0xFFFF ? 16 : 12; shift >= 0; shift -= 4) {
        text += digits[(c >> shift) & 0xF];
    }
    return text;
}

// "U+301C ('〜')"
std::string Shown(char32_t c) { return CodeOf(c) + " ('" + Utf8OfChars(std::u32string(1, c)) + "')"; }

// Binary search, so GameCharSubstitutes must be sorted by its written field; returns 0 when there
// is no entry.
char32_t SubstituteFor(char32_t c) {
    const auto found = std::lower_bound(GameCharSubstitutes.begin(), GameCharSubstitutes.end(), c,
                                        [](const CharSubstitute& pair, char32_t key) { return pair.written < key; });
    return found != GameCharSubstitutes.end() && found->written == c ? found->game : 0;
}

// Linear search for the pair (base, mark); returns 0 when no entry has that pair.
char32_t ComposedOf(char32_t base, char32_t mark) {
    const auto found = std::find_if(CharCompositions.begin(), CharCompositions.end(), [&](const CharComposition& entry) {
        return entry.base == base && entry.mark == mark;
    });
    return found != CharCompositions.end() ? found->composed : 0;
}

}  // namespace

// Any code page other than ShiftJisCodePage is looked up in the 936 table.
bool CodePageGives(unsigned codePage, char32_t c) {
    return InSet(codePage == ShiftJisCodePage ? CodePage932Chars : CodePage936Chars, c);
}

std::optional<std::string> WhyNoCodePageGives(std::string_view relativePath) {
    const std::u32string chars = CharsOf(relativePath);
    const auto all = [&](unsigned codePage) {
        return std::all_of(chars.begin(), chars.end(), [&](char32_t c) { return CodePageGives(codePage, c); });
    };
    // One code page has to give the whole path, not each character separately.
    if (all(ShiftJisCodePage) || all(ChineseCodePage)) {
        return std::nullopt;
    }

    const std::string neither =
        ", which neither code page that the library reads the game's paths in (932 and 936) gives";
    // Only the first character that fits neither code page is reported.
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        if (CodePageGives(ShiftJisCodePage, c) || CodePageGives(ChineseCodePage, c)) {
            continue;
        }
        // A base and a combining mark: a name stored decomposed.
        if (const char32_t composed = i > 0 ? ComposedOf(chars[i - 1], c) : 0) {
            return "it holds " + Shown(chars[i - 1]) + " followed by the combining mark " + CodeOf(c) +
                   " (a decomposed name, as some file systems store names)" + neither + "; the game asks for " +
                   Shown(composed) + " in their place";
        }
        if (const char32_t instead = SubstituteFor(c)) {
            return "it holds " + Shown(c) + neither + "; the game asks for " + Shown(instead) + " in its place";
        }
        return "it holds " + Shown(c) + neither;
    }
    // Every character comes from one code page or the other, but the whole path from neither.
    const auto onlyIn = [&](unsigned codePage) {
        // The dereference always finds a character, because all(codePage) was false for both
        // pages. Since every character fits one page, the character found here lies only in the
        // other page.
        return *std::find_if(chars.begin(), chars.end(), [&](char32_t c) { return !CodePageGives(codePage, c); });
    };
    return "it mixes code pages: " + Shown(onlyIn(ChineseCodePage)) + " is only in code page 932, " +
           Shown(onlyIn(ShiftJisCodePage)) + " only in 936, and the library reads a whole path in one of them";
}
