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

// The drawing hooks pass a call on to the real function when it goes there as the caller made it; a call with
// text or a character of the hook's making comes back through the gate (runtime/base/hook_calls.h), since under
// Wine the process's first TextOutW or ExtTextOutW waits for the loader lock. Either way the real function's own
// result is the game's.

namespace {

DWORD GlyphOutlineWide(HookFrame* frame, HDC dc, UINT uChar, UINT format, LPGLYPHMETRICS metrics, DWORD bufferSize,
                       LPVOID buffer, const MAT2* matrix) {
    wchar_t character = static_cast<wchar_t>(uChar & 0xFFFFu);
    if (RemapFontSelected) {
        Log(L"GetGlyphOutlineW char: '{}' with {}", character, SelectedFontDescription);
        if (RemapChar(character)) {
            Log(L"    -> Mapped to: '{}'", character);
        }
    }
    return CallThatMayWait(frame, pfnGetGlyphOutlineW, dc, character, format, metrics, bufferSize, buffer, matrix);
}

// Whether a wide text call goes to the real function as the caller made it: the flag is clear, or the text is
// not text that can be remapped.
bool DrawnAsGiven(LPCWSTR text, std::uint32_t count, bool countValid) {
    return !RemapFontSelected || !countValid || (text == nullptr && count > 0);
}

// TextOutW's remapping path; `owned`, when given, is the caller's text as a string of the hook's own.
BOOL TextOutWide(HookFrame* frame, HDC dc, int x, int y, LPCWSTR text, int count, std::wstring* owned) {
    if (pfnTextOutW == nullptr) {
        return FALSE;
    }
    const std::wstring* drawn = owned;
    std::wstring copy;
    if (!DrawnAsGiven(text, static_cast<std::uint32_t>(count), count >= 0)) {
        const std::wstring_view given(text, static_cast<std::size_t>(count));
        Log(L"TextOutW string: \"{}\" with {}", given, SelectedFontDescription);
        drawn = Remapped(given, owned, copy);  // null when there is no memory for the copy: drawn as given
    }
    if (drawn == nullptr) {
        return CallThatMayWait(frame, pfnTextOutW, dc, x, y, text, count);
    }
    return CallThatMayWait(frame, pfnTextOutW, dc, x, y, drawn->c_str(), static_cast<int>(drawn->size()));
}

// ExtTextOutW's remapping path, likewise.
BOOL ExtTextOutWide(HookFrame* frame, HDC dc, int x, int y, UINT options, const RECT* rect, LPCWSTR text,
                    UINT count, const INT* spacing, std::wstring* owned) {
    if (pfnExtTextOutW == nullptr) {
        return FALSE;
    }
    const std::wstring* drawn = owned;
    std::wstring copy;
    if (!DrawnAsGiven(text, count, count < FirstInvalidExtCount && (options & ETO_GLYPH_INDEX) == 0)) {
        const std::wstring_view given(text, count);
        Log(L"ExtTextOutW string: \"{}\" with {}", given, SelectedFontDescription);
        drawn = Remapped(given, owned, copy);  // null when there is no memory for the copy: drawn as given
    }
    if (drawn == nullptr) {
        return CallThatMayWait(frame, pfnExtTextOutW, dc, x, y, options, rect, text, count, spacing);
    }
    return CallThatMayWait(frame, pfnExtTextOutW, dc, x, y, options, rect, drawn->c_str(),
                           static_cast<UINT>(drawn->size()), spacing);
}

}  // namespace

extern "C" HookDecision WINAPI DecideGetGlyphOutlineW(HookFrame* frame, HDC dc, UINT uChar, UINT format,
                                                      LPGLYPHMETRICS metrics, DWORD bufferSize, LPVOID buffer,
                                                      const MAT2* matrix) noexcept {
    if (pfnGetGlyphOutlineW == nullptr) {
        return ServedWith(GDI_ERROR);
    }
    if ((format & GGO_GLYPH_INDEX) != 0 || (!RemapFontSelected && uChar <= 0xFFFFu)) {
        return PassOnTo(pfnGetGlyphOutlineW);
    }
    return ServedWith(GlyphOutlineWide(frame, dc, uChar, format, metrics, bufferSize, buffer, matrix));
}
VORNIDE_HOOK(HookGetGlyphOutlineW, DecideGetGlyphOutlineW, 28);

extern "C" HookDecision WINAPI DecideTextOutW(HookFrame* frame, HDC dc, int x, int y, LPCWSTR text,
                                              int count) noexcept {
    if (pfnTextOutW == nullptr) {
        return ServedWith(FALSE);
    }
    if (DrawnAsGiven(text, static_cast<std::uint32_t>(count), count >= 0)) {
        return PassOnTo(pfnTextOutW);
    }
    return ServedWith(TextOutWide(frame, dc, x, y, text, count, nullptr));
}
VORNIDE_HOOK(HookTextOutW, DecideTextOutW, 20);

extern "C" HookDecision WINAPI DecideExtTextOutW(HookFrame* frame, HDC dc, int x, int y, UINT options,
                                                 const RECT* rect, LPCWSTR text, UINT count,
                                                 const INT* spacing) noexcept {
    if (pfnExtTextOutW == nullptr) {
        return ServedWith(FALSE);
    }
    if (DrawnAsGiven(text, count, count < FirstInvalidExtCount && (options & ETO_GLYPH_INDEX) == 0)) {
        return PassOnTo(pfnExtTextOutW);
    }
    return ServedWith(ExtTextOutWide(frame, dc, x, y, options, rect, text, count, spacing, nullptr));
}
VORNIDE_HOOK(HookExtTextOutW, DecideExtTextOutW, 32);

extern "C" HookDecision WINAPI DecideGetGlyphOutlineA(HookFrame* frame, HDC dc, UINT uChar, UINT format,
                                                      LPGLYPHMETRICS metrics, DWORD bufferSize, LPVOID buffer,
                                                      const MAT2* matrix) noexcept {
    if (pfnGetGlyphOutlineA == nullptr) {
        return ServedWith(GDI_ERROR);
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
            return ServedWith(GlyphOutlineWide(frame, dc, character[0], format, metrics, bufferSize, buffer, matrix));
        }
    }
    return PassOnTo(pfnGetGlyphOutlineA);
}
VORNIDE_HOOK(HookGetGlyphOutlineA, DecideGetGlyphOutlineA, 28);

extern "C" HookDecision WINAPI DecideTextOutA(HookFrame* frame, HDC dc, int x, int y, LPCSTR text,
                                              int count) noexcept {
    if (pfnTextOutA == nullptr) {
        return ServedWith(FALSE);
    }
    if (count < 0 || (text == nullptr && count > 0)) {
        return PassOnTo(pfnTextOutA);
    }
    std::wstring wide;
    try {
        wide = SjisToWide(std::string_view(text, static_cast<std::size_t>(count)));
    } catch (...) {
        return PassOnTo(pfnTextOutA);  // no memory for the conversion: the platform draws it
    }
    return ServedWith(TextOutWide(frame, dc, x, y, wide.c_str(), static_cast<int>(wide.size()), &wide));
}
VORNIDE_HOOK(HookTextOutA, DecideTextOutA, 20);

extern "C" HookDecision WINAPI DecideExtTextOutA(HookFrame* frame, HDC dc, int x, int y, UINT options,
                                                 const RECT* rect, LPCSTR text, UINT count,
                                                 const INT* spacing) noexcept {
    if (pfnExtTextOutA == nullptr) {
        return ServedWith(FALSE);
    }
    if (count >= FirstInvalidExtCount || (text == nullptr && count > 0) || (options & ETO_GLYPH_INDEX) != 0) {
        return PassOnTo(pfnExtTextOutA);
    }
    ConvertedText converted;
    try {
        converted = ConvertWithSpacing(std::string_view(text, count), spacing, (options & ETO_PDY) != 0 ? 2 : 1);
    } catch (...) {
        return PassOnTo(pfnExtTextOutA);  // no memory: the platform draws it
    }
    const INT* convertedSpacing = spacing != nullptr && !converted.spacing.empty() ? converted.spacing.data() : spacing;
    return ServedWith(ExtTextOutWide(frame, dc, x, y, options, rect, converted.text.c_str(),
                                     static_cast<UINT>(converted.text.size()), convertedSpacing, &converted.text));
}
VORNIDE_HOOK(HookExtTextOutA, DecideExtTextOutA, 32);
