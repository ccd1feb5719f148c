/*
 * Converts text between UTF-8, UTF-16 units and characters, and between filesystem paths and
 * UTF-8, for keys and messages. DecodeUtf8 and DecodeUtf16 each read one character and report its
 * length. The conversions built on them either put U+FFFD in place of what is invalid (CharsOf,
 * Utf16Of, Utf8OfUnits) or pass it through Transcode. Transcode picks the byte or the UTF-16
 * branch at compile time from the path's value type. It then lets Utf8Of reject the invalid part,
 * or lets Quoted write it as an escape.
 */
#include "path_text.h"

#include <array>
#include <cstdint>
#include <type_traits>

namespace fs = std::filesystem;

namespace {

constexpr char32_t Replacement = 0xFFFD;

// Callers pass values up to U+10FFFF. For example, U+00E9 becomes 0xC3 0xA9.
void AppendUtf8(std::string& text, char32_t c) {
    if (c < 0x80) {
        text += static_cast<char>(c);
    } else if (c < 0x800) {
        text += static_cast<char>(0xC0 | (c >> 6));
        text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        text += static_cast<char>(0xE0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (c >> 18));
        text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The character that starts at text[at] and how many bytes it takes; no character (and one byte)
// where the bytes are not UTF-8: a stray or missing continuation, an overlong form, a surrogate, or a
// value beyond U+10FFFF.
struct Decoded {
    std::optional<char32_t> c;
    std::size_t length;
};
// Needs at < text.size(). A failure always consumes one byte, so a caller starts again at the very
// next byte.
Decoded DecodeUtf8(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        return {lead, 1};
    }
    // A continuation byte (0x80 to 0xBF) used as a lead gives length 0 and is refused. Leads above
    // 0xF4 are refused because they could only start values above U+10FFFF.
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || text.size() - at < length) {
        return {std::nullopt, 1};
    }
    // Keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three and 0x07 for four.
    char32_t c = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) {
            return {std::nullopt, 1};
        }
        c = c << 6 | (next & 0x3F);
    }
    // Refuses overlong forms; for example, C0 80 decodes to 0, which is below the 0x80 that two
    // bytes must reach.
    constexpr std::array<char32_t, 5> smallest = {0, 0, 0x80, 0x800, 0x10000};
    if (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) {
        return {std::nullopt, 1};
    }
    return {c, length};
}

// The same for UTF-16 units: a surrogate pair takes two, an unpaired surrogate is no character.
template <typename Unit>
Decoded DecodeUtf16(std::basic_string_view<Unit> units, std::size_t at) {
    // The mask keeps 16 bits whatever the width of Unit.
    const char32_t unit = static_cast<char32_t>(units[at]) & 0xFFFF;
    if (unit < 0xD800 || unit >= 0xE000) {
        return {unit, 1};
    }
    const char32_t next = at + 1 < units.size() ? static_cast<char32_t>(units[at + 1]) & 0xFFFF : 0;
    // For example, D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. A lone low surrogate, or a
    // high surrogate with no low one after it, takes the failure path.
    if (unit < 0xDC00 && next >= 0xDC00 && next < 0xE000) {
        return {0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00), 2};
    }
    return {std::nullopt, 1};
}

}  // namespace

// Only the low 4×digits bits are shown; for example, Hex(0x1F, 2) gives "1F".
std::string Hex(unsigned value, int digits) {
    constexpr char digitsOf[] = "0123456789ABCDEF";
    std::string text;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        text += digitsOf[(value >> shift) & 0xF];
    }
    return text;
}

namespace {

// The path's own form as UTF-8, each unit that is not valid written by `invalid`; false if there was one.
template <typename Invalid>
bool Transcode(const fs::path& path, std::string& text, Invalid&& invalid) {
    bool valid = true;
    if constexpr (std::is_same_v<fs::path::value_type, char>) {
        const std::string_view bytes = path.native();
        for (std::size_t at = 0; at < bytes.size();) {
            const Decoded decoded = DecodeUtf8(bytes, at);
            if (decoded.c) {
                // Valid bytes are copied as they are, not re-encoded.
                text.append(bytes.substr(at, decoded.length));
            } else {
                valid = false;
                // Each bad byte is escaped on its own, and the result of invalid is appended in
                // its place.
                text += invalid("\\x" + Hex(static_cast<unsigned char>(bytes[at]), 2));
            }
            at += decoded.length;
        }
    } else {
        const std::basic_string_view<fs::path::value_type> units = path.native();
        for (std::size_t at = 0; at < units.size();) {
            const Decoded decoded = DecodeUtf16(units, at);
            if (decoded.c) {
                AppendUtf8(text, *decoded.c);
            } else {
                valid = false;
                text += invalid("\\u" + Hex(static_cast<unsigned>(units[at]) & 0xFFFF, 4));
            }
            at += decoded.length;
        }
    }
    return valid;
}

}  // namespace

std::optional<std::string> Utf8Of(const fs::path& path) {
    std::string text;
    // The lambda's output does not matter; only whether any part was invalid decides the result.
    if (!Transcode(path, text, [](const std::string&) { return std::string(); })) {
        return std::nullopt;
    }
    return text;
}

fs::path PathOfUtf8(std::string_view text) {
    if constexpr (std::is_same_v<fs::path::value_type, char>) {
        return fs::path(std::string(text));
    } else {
        // Invalid UTF-8 in the argument becomes U+FFFD before the units are copied into the wide
        // string.
        const std::u16string units = Utf16Of(text);
        return fs::path(std::wstring(units.begin(), units.end()));
    }
}

std::string Quoted(const fs::path& path) {
    std::string text;
    // The validity result is ignored, so a quoted name is always produced, with its invalid parts
    // already written as escapes.
    Transcode(path, text, [](const std::string& escape) { return escape; });
    // Appended, not joined with +: GCC 12 warns wrongly of overlapping copies there.
    return std::string("'").append(Escaped(text)).append("'");
}

// Characters below 0x20, and DEL, are escaped byte by byte, as are invalid bytes.
std::string Escaped(std::string_view text) {
    std::string shown;
    for (std::size_t at = 0; at < text.size();) {
        const Decoded decoded = DecodeUtf8(text, at);
        if (decoded.c && *decoded.c >= 0x20 && *decoded.c != 0x7F) {
            shown.append(text.substr(at, decoded.length));
        } else {
            shown += "\\x" + Hex(static_cast<unsigned char>(text[at]), 2);
        }
        at += decoded.length;
    }
    return shown;
}

std::u16string Utf16Of(std::string_view utf8) {
    std::u16string units;
    for (const char32_t c : CharsOf(utf8)) {
        // Characters above U+FFFF become a surrogate pair; for example, U+1F600 becomes D83D DE00.
        if (c >= 0x10000) {
            units += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            units += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            units += static_cast<char16_t>(c);
        }
    }
    return units;
}

std::string Utf8OfUnits(std::u16string_view units) {
    std::string text;
    for (std::size_t at = 0; at < units.size();) {
        const Decoded decoded = DecodeUtf16(units, at);
        AppendUtf8(text, decoded.c.value_or(Replacement));
        at += decoded.length;
    }
    return text;
}

std::u32string CharsOf(std::string_view utf8) {
    std::u32string chars;
    for (std::size_t at = 0; at < utf8.size();) {
        const Decoded decoded = DecodeUtf8(utf8, at);
        chars += decoded.c.value_or(Replacement);
        at += decoded.length;
    }
    return chars;
}

std::string Utf8OfChars(std::u32string_view chars) {
    std::string text;
    for (char32_t c : chars) {
        AppendUtf8(text, c);
    }
    return text;
}

// Counted by converting, so a character above U+FFFF counts as two and an invalid sequence counts
// as one.
std::size_t Utf16Length(std::string_view utf8) { return Utf16Of(utf8).size(); }
