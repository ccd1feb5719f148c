#include "text/text_hooks.h"

#include <vector>

#include "runtime/base/hook_calls.h"
#include "runtime/base/log.h"
#include "text/char_map.h"
#include "text/code_pages.h"
#include "text/font_hooks.h"
#include "text/gdi_pointers.h"

namespace {

constexpr UINT ShiftJis = 932;

// A count that the ExtTextOut functions would read as negative.
constexpr UINT FirstInvalidExtCount = 0x80000000u;

// The text to draw: the caller's text with every unit found in the character map replaced, remapped
// in place when the hook already holds it as a string of its own (an ANSI hook's conversion), else in
// a copy. Null when there is no memory for the copy.
const std::wstring* Remapped(std::wstring_view given, std::wstring* owned, std::wstring& copy) {
    try {
        std::wstring& drawn = owned != nullptr ? *owned : (copy.assign(given), copy);
        RemapString(drawn);
        return &drawn;
    } catch (...) {
        return nullptr;
    }
}

// Shift-JIS text converted for ExtTextOutW together with its spacing array re-indexed to the
// converted units: a double-byte character takes the sum of its two bytes' entries (with ETO_PDY,
// of both entries of each pair).
struct ConvertedText {
    std::wstring text;
    std::vector<INT> spacing;
};

INT Sum(INT a, INT b) {
    return static_cast<INT>(static_cast<unsigned>(a) + static_cast<unsigned>(b));
}

// Bytes of the character that starts at `at`: two for a lead byte with a byte after it, else one.
std::size_t CharacterLength(std::string_view bytes, std::size_t at) {
    return IsDBCSLeadByteEx(ShiftJis, static_cast<BYTE>(bytes[at])) && at + 1 < bytes.size() ? 2 : 1;
}

// Appends the spacing of one character of `bytes` bytes starting at byte `at`, drawn as `units` units.
void AppendSpacing(std::vector<INT>& spacing, const INT* given, std::size_t axes, std::size_t at, std::size_t bytes,
                   std::size_t units) {
    if (units == bytes) {
        spacing.insert(spacing.end(), given + at * axes, given + (at + bytes) * axes);
        return;
    }
    if (units == 0) {
        return;
    }
    for (std::size_t axis = 0; axis < axes; ++axis) {
        INT total = 0;
        for (std::size_t b = 0; b < bytes; ++b) {
            total = Sum(total, given[(at + b) * axes + axis]);
        }
        spacing.push_back(total);
    }
    spacing.insert(spacing.end(), (units - 1) * axes, 0);
}

ConvertedText ConvertWithSpacing(std::string_view bytes, const INT* given, std::size_t axes) {
    ConvertedText converted{SjisToWide(bytes), {}};
    if (given == nullptr) {
        return converted;
    }
    std::size_t characters = 0;
    for (std::size_t at = 0; at < bytes.size(); at += CharacterLength(bytes, at)) {
        ++characters;
    }
    converted.spacing.reserve(converted.text.size() * axes);
    if (characters == converted.text.size()) {
        // Well-formed text: one unit per character.
        for (std::size_t at = 0; at < bytes.size();) {
            const std::size_t length = CharacterLength(bytes, at);
            AppendSpacing(converted.spacing, given, axes, at, length, 1);
            at += length;
        }
        return converted;
    }
    // Malformed text converts to more or fewer units than it has characters: convert it character
    // by character, so that text and spacing stay in step.
    converted.text.clear();
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = CharacterLength(bytes, at);
        const std::wstring piece = SjisToWide(bytes.substr(at, length));
        converted.text += piece;
        AppendSpacing(converted.spacing, given, axes, at, length, piece.size());
        at += length;
    }
    return converted;
}

}  // namespace

std::wstring SjisToWide(std::string_view text) {
    return BytesToWide(text, ShiftJis);
}

DWORD WINAPI HookGetGlyphOutlineW(HDC dc, UINT uChar, UINT format, LPGLYPHMETRICS metrics, DWORD bufferSize,
                                  LPVOID buffer, const MAT2* matrix) {
    HookCall call;
    if (pfnGetGlyphOutlineW == nullptr) {
        return GDI_ERROR;
    }
    if ((format & GGO_GLYPH_INDEX) != 0) {
        return pfnGetGlyphOutlineW(dc, uChar, format, metrics, bufferSize, buffer, matrix);
    }
    wchar_t character = static_cast<wchar_t>(uChar & 0xFFFFu);
    if (RemapFontSelected) {
        Log(L"GetGlyphOutlineW char: '{}' with {}", character, SelectedFontDescription);
        if (RemapChar(character)) {
            Log(L"    -> Mapped to: '{}'", character);
        }
    }
    return pfnGetGlyphOutlineW(dc, character, format, metrics, bufferSize, buffer, matrix);
}

namespace {

// TextOutW's remapping road; `owned`, when given, is the caller's text as a string of the hook's own.
BOOL TextOutWide(HDC dc, int x, int y, LPCWSTR text, int count, std::wstring* owned) {
    if (pfnTextOutW == nullptr) {
        return FALSE;
    }
    if (count < 0 || (text == nullptr && count > 0) || !RemapFontSelected) {
        return pfnTextOutW(dc, x, y, text, count);
    }
    const std::wstring_view given(text, static_cast<std::size_t>(count));
    Log(L"TextOutW string: \"{}\" with {}", given, SelectedFontDescription);
    std::wstring copy;
    const std::wstring* drawn = Remapped(given, owned, copy);
    if (drawn == nullptr) {
        return pfnTextOutW(dc, x, y, text, count);  // no memory for the copy: drawn as given
    }
    return pfnTextOutW(dc, x, y, drawn->c_str(), static_cast<int>(drawn->size()));
}

// ExtTextOutW's remapping road, likewise.
BOOL ExtTextOutWide(HDC dc, int x, int y, UINT options, const RECT* rect, LPCWSTR text, UINT count,
                    const INT* spacing, std::wstring* owned) {
    if (pfnExtTextOutW == nullptr) {
        return FALSE;
    }
    if (count >= FirstInvalidExtCount || (text == nullptr && count > 0) || (options & ETO_GLYPH_INDEX) != 0 ||
        !RemapFontSelected) {
        return pfnExtTextOutW(dc, x, y, options, rect, text, count, spacing);
    }
    const std::wstring_view given(text, count);
    Log(L"ExtTextOutW string: \"{}\" with {}", given, SelectedFontDescription);
    std::wstring copy;
    const std::wstring* drawn = Remapped(given, owned, copy);
    if (drawn == nullptr) {
        return pfnExtTextOutW(dc, x, y, options, rect, text, count, spacing);  // no memory: drawn as given
    }
    return pfnExtTextOutW(dc, x, y, options, rect, drawn->c_str(), static_cast<UINT>(drawn->size()), spacing);
}

}  // namespace

BOOL WINAPI HookTextOutW(HDC dc, int x, int y, LPCWSTR text, int count) {
    HookCall call;
    return TextOutWide(dc, x, y, text, count, nullptr);
}

BOOL WINAPI HookExtTextOutW(HDC dc, int x, int y, UINT options, const RECT* rect, LPCWSTR text, UINT count,
                            const INT* spacing) {
    HookCall call;
    return ExtTextOutWide(dc, x, y, options, rect, text, count, spacing, nullptr);
}

DWORD WINAPI HookGetGlyphOutlineA(HDC dc, UINT uChar, UINT format, LPGLYPHMETRICS metrics, DWORD bufferSize,
                                  LPVOID buffer, const MAT2* matrix) {
    HookCall call;
    if (pfnGetGlyphOutlineA == nullptr) {
        return GDI_ERROR;
    }
    if ((format & GGO_GLYPH_INDEX) == 0 && pfnGetGlyphOutlineW != nullptr) {
        const auto high = static_cast<char>((uChar >> 8) & 0xFFu);
        const auto low = static_cast<char>(uChar & 0xFFu);
        char bytes[2];
        std::size_t length = 0;
        if (IsDBCSLeadByteEx(ShiftJis, static_cast<BYTE>(high))) {
            bytes[length++] = high;
        }
        if (low != '\0') {
            bytes[length++] = low;
        }
        // At most two bytes: the result fits the string's own buffer, nothing is allocated.
        const std::wstring character = SjisToWide(std::string_view(bytes, length));
        if (!character.empty()) {
            return HookGetGlyphOutlineW(dc, character[0], format, metrics, bufferSize, buffer, matrix);
        }
    }
    return pfnGetGlyphOutlineA(dc, uChar, format, metrics, bufferSize, buffer, matrix);
}

BOOL WINAPI HookTextOutA(HDC dc, int x, int y, LPCSTR text, int count) {
    HookCall call;
    if (pfnTextOutA == nullptr) {
        return FALSE;
    }
    if (count < 0 || (text == nullptr && count > 0)) {
        return pfnTextOutA(dc, x, y, text, count);
    }
    std::wstring wide;
    try {
        wide = SjisToWide(std::string_view(text, static_cast<std::size_t>(count)));
    } catch (...) {
        return pfnTextOutA(dc, x, y, text, count);  // no memory for the conversion: the platform draws it
    }
    return TextOutWide(dc, x, y, wide.c_str(), static_cast<int>(wide.size()), &wide);
}

BOOL WINAPI HookExtTextOutA(HDC dc, int x, int y, UINT options, const RECT* rect, LPCSTR text, UINT count,
                            const INT* spacing) {
    HookCall call;
    if (pfnExtTextOutA == nullptr) {
        return FALSE;
    }
    if (count >= FirstInvalidExtCount || (text == nullptr && count > 0) || (options & ETO_GLYPH_INDEX) != 0) {
        return pfnExtTextOutA(dc, x, y, options, rect, text, count, spacing);
    }
    ConvertedText converted;
    try {
        converted = ConvertWithSpacing(std::string_view(text, count), spacing, (options & ETO_PDY) != 0 ? 2 : 1);
    } catch (...) {
        return pfnExtTextOutA(dc, x, y, options, rect, text, count, spacing);  // no memory: the platform draws it
    }
    const INT* convertedSpacing = spacing != nullptr && !converted.spacing.empty() ? converted.spacing.data() : spacing;
    return ExtTextOutWide(dc, x, y, options, rect, converted.text.c_str(), static_cast<UINT>(converted.text.size()),
                          convertedSpacing, &converted.text);
}
