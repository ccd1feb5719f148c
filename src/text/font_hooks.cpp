#include "text/font_hooks.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>

#include "runtime/base/caller_memory.h"
#include "runtime/base/hook_calls.h"
#include "runtime/base/init_order.h"
#include "runtime/base/log.h"
#include "text/code_pages.h"
#include "text/font_rules.h"
#include "text/gdi_pointers.h"

VORNIDE_INIT(PlaceRemappableFonts) std::set<HFONT> RemappableFonts;
std::mutex RemappableFontsMutex;

thread_local bool RemapFontSelected = false;
thread_local wchar_t SelectedFontDescription[FontDescriptionCapacity] = {};

namespace {

// Writes `face` (at most 31 units) and its NUL into a 32-unit lfFaceName, clearing the rest; a
// longer face is cut to 31 units, as CreateFontW itself does.
void SetFaceName(WCHAR (&field)[LF_FACESIZE], std::wstring_view face) {
    std::fill(std::begin(field), std::end(field), L'\0');
    const std::size_t units = std::min<std::size_t>(face.size(), LF_FACESIZE - 1);
    std::copy_n(face.data(), units, field);
}

// The face of a LOGFONTW up to its NUL; a field without one counts as all 32 units.
std::wstring_view FaceOf(const LOGFONTW& lf) {
    return {lf.lfFaceName, wcsnlen(lf.lfFaceName, LF_FACESIZE)};
}

void DescribeSelectedFont(HGDIOBJ font) {
    wchar_t* const description = SelectedFontDescription;
    LOGFONTW lf;
    if (GetObjectW(font, sizeof lf, &lf) == 0) {
        static constexpr wchar_t Unknown[] = L"Unknown Font";
        std::copy(std::begin(Unknown), std::end(Unknown), description);
        return;
    }
    const auto end = fmt::format_to_n(description, FontDescriptionCapacity - 1,
                                      L"Font Name: {}, Height: {}, Width: {}, Weight: {}", FaceOf(lf), lf.lfHeight,
                                      lf.lfWidth, lf.lfWeight);
    *end.out = L'\0';
}

}  // namespace

std::wstring AnsiToWide(std::string_view text) {
    return BytesToWide(text, CP_ACP);
}

// Every font request is made by the real CreateFontIndirectW: passed on when the game's own LOGFONTW goes there
// unchanged, and otherwise through the gate (runtime/base/hook_calls.h), its result the game's. Selections and
// deletions are passed on once the hook has looked at the object.

namespace {

// The font under `rule` for a request that it matches, recorded as remappable.
HFONT CreateRemappableFont(HookFrame* frame, const LOGFONTW& lf, const FontRule& rule) {
    const FontSpec& made = rule.second;
    Log(L"CreateFontIndirectW matched rule. Creating remappable font. [{}] -> [{}]", FaceOf(lf), made.face);

    LOGFONTW replacement = lf;
    replacement.lfHeight = made.height;
    replacement.lfWidth = made.width;
    replacement.lfWeight = made.weight;
    replacement.lfCharSet = GB2312_CHARSET;
    SetFaceName(replacement.lfFaceName, made.face);
    const HFONT font = CallThatMayWait(frame, pfnCreateFontIndirectW, &replacement);
    if (font == nullptr) {
        return nullptr;
    }
    try {
        const std::lock_guard<std::mutex> lock(RemappableFontsMutex);
        RemappableFonts.insert(font);
    } catch (...) {
        // Not recorded (no memory): the game still gets its font, drawn without remapping.
    }
    return font;
}

const FontRule* RuleFor(const LOGFONTW& lf) {
    return FindFontRule(FaceOf(lf), lf.lfHeight, lf.lfWidth, lf.lfWeight);
}

// A request that the hook has made itself from the game's arguments.
HFONT CreateFontFrom(HookFrame* frame, const LOGFONTW& lf) {
    if (pfnCreateFontIndirectW == nullptr) {
        return nullptr;
    }
    if (const FontRule* rule = RuleFor(lf)) {
        return CreateRemappableFont(frame, lf, *rule);
    }
    return CallThatMayWait(frame, pfnCreateFontIndirectW, &lf);
}

// A request of CreateFontW's arguments, with a face name that the hook has read itself.
HFONT CreateFontWide(HookFrame* frame, int height, int width, int escapement, int orientation, int weight,
                     DWORD italic, DWORD underline, DWORD strikeOut, DWORD charSet, DWORD outPrecision,
                     DWORD clipPrecision, DWORD quality, DWORD pitchAndFamily, std::wstring_view face) {
    LOGFONTW lf = {};
    lf.lfHeight = height;
    lf.lfWidth = width;
    lf.lfEscapement = escapement;
    lf.lfOrientation = orientation;
    lf.lfWeight = weight;
    lf.lfItalic = static_cast<BYTE>(italic);
    lf.lfUnderline = static_cast<BYTE>(underline);
    lf.lfStrikeOut = static_cast<BYTE>(strikeOut);
    lf.lfCharSet = static_cast<BYTE>(charSet);
    lf.lfOutPrecision = static_cast<BYTE>(outPrecision);
    lf.lfClipPrecision = static_cast<BYTE>(clipPrecision);
    lf.lfQuality = static_cast<BYTE>(quality);
    lf.lfPitchAndFamily = static_cast<BYTE>(pitchAndFamily);
    SetFaceName(lf.lfFaceName, face);
    return CreateFontFrom(frame, lf);
}

// The game's face name as CreateFontA and CreateFontW read it: up to its NUL, at most the 31 units that fit
// lfFaceName with a NUL, and nothing further; a null face is the empty one.
template <typename Char>
struct FaceName {
    Char units[LF_FACESIZE] = {};
    std::size_t length = 0;
    bool readable = true;

    explicit FaceName(const Char* face) {
        if (face != nullptr) {
            readable = ReadCallerText(face, LF_FACESIZE - 1, [this](const Char* read, std::size_t count) {
                std::copy_n(read, count, units + length);
                length += count;
            });
        }
    }
    std::basic_string_view<Char> view() const { return {units, length}; }
};

}  // namespace

extern "C" HookDecision WINAPI DecideCreateFontIndirectW(HookFrame* frame, const LOGFONTW* lf) noexcept {
    if (pfnCreateFontIndirectW == nullptr || lf == nullptr) {
        return ServedWith(HFONT{nullptr});
    }
    const FontRule* rule = RuleFor(*lf);
    if (rule == nullptr) {
        return PassOnTo(pfnCreateFontIndirectW);
    }
    return ServedWith(CreateRemappableFont(frame, *lf, *rule));
}
VORNIDE_HOOK(HookCreateFontIndirectW, DecideCreateFontIndirectW, 4);

extern "C" HookDecision WINAPI DecideCreateFontW(HookFrame* frame, int height, int width, int escapement,
                                                 int orientation, int weight, DWORD italic, DWORD underline,
                                                 DWORD strikeOut, DWORD charSet, DWORD outPrecision,
                                                 DWORD clipPrecision, DWORD quality, DWORD pitchAndFamily,
                                                 LPCWSTR face) noexcept {
    if (pfnCreateFontW == nullptr) {
        return ServedWith(HFONT{nullptr});
    }
    const FaceName<wchar_t> faceName(face);
    if (!faceName.readable) {
        return PassOnTo(pfnCreateFontW);  // the face cannot be read: the platform answers
    }
    return ServedWith(CreateFontWide(frame, height, width, escapement, orientation, weight, italic, underline,
                                     strikeOut, charSet, outPrecision, clipPrecision, quality, pitchAndFamily,
                                     faceName.view()));
}
VORNIDE_HOOK(HookCreateFontW, DecideCreateFontW, 56);

extern "C" HookDecision WINAPI DecideCreateFontIndirectA(HookFrame* frame, const LOGFONTA* lf) noexcept {
    if (pfnCreateFontIndirectA == nullptr || lf == nullptr) {
        return ServedWith(HFONT{nullptr});
    }
    // Everything before the face name has the same layout in both structures.
    static_assert(offsetof(LOGFONTA, lfFaceName) == offsetof(LOGFONTW, lfFaceName));
    LOGFONTW wide = {};
    std::memcpy(&wide, lf, offsetof(LOGFONTA, lfFaceName));
    const auto bytes = static_cast<int>(strnlen(lf->lfFaceName, LF_FACESIZE));
    if (bytes > 0) {
        MultiByteToWideChar(GetACP(), 0, lf->lfFaceName, bytes, wide.lfFaceName, LF_FACESIZE);
        // A face of 32 bytes without NUL is cut to 31 units, as CreateFontIndirectA itself does.
        wide.lfFaceName[LF_FACESIZE - 1] = L'\0';
    }
    return ServedWith(CreateFontFrom(frame, wide));
}
VORNIDE_HOOK(HookCreateFontIndirectA, DecideCreateFontIndirectA, 4);

extern "C" HookDecision WINAPI DecideCreateFontA(HookFrame* frame, int height, int width, int escapement,
                                                 int orientation, int weight, DWORD italic, DWORD underline,
                                                 DWORD strikeOut, DWORD charSet, DWORD outPrecision,
                                                 DWORD clipPrecision, DWORD quality, DWORD pitchAndFamily,
                                                 LPCSTR face) noexcept {
    if (pfnCreateFontA == nullptr || pfnCreateFontW == nullptr) {
        return ServedWith(HFONT{nullptr});
    }
    const FaceName<char> faceName(face);
    if (!faceName.readable) {
        return PassOnTo(pfnCreateFontA);  // the face cannot be read: the platform answers
    }
    std::wstring wideFace;
    try {
        wideFace = AnsiToWide(faceName.view());
    } catch (...) {
        return ServedWith(HFONT{nullptr});  // no memory for the face name
    }
    return ServedWith(CreateFontWide(frame, height, width, escapement, orientation, weight, italic, underline,
                                     strikeOut, charSet, outPrecision, clipPrecision, quality, pitchAndFamily,
                                     wideFace));
}
VORNIDE_HOOK(HookCreateFontA, DecideCreateFontA, 56);

extern "C" HookDecision WINAPI DecideDeleteObject(HookFrame*, HGDIOBJ object) noexcept {
    if (pfnDeleteObject == nullptr) {
        return ServedWith(FALSE);
    }
    if (GetObjectType(object) == OBJ_FONT) {
        try {
            const std::lock_guard<std::mutex> lock(RemappableFontsMutex);
            RemappableFonts.erase(static_cast<HFONT>(object));
        } catch (...) {
            // The lock cannot be taken; the deletion itself still goes ahead.
        }
    }
    return PassOnTo(pfnDeleteObject);
}
VORNIDE_HOOK(HookDeleteObject, DecideDeleteObject, 4);

extern "C" HookDecision WINAPI DecideSelectObject(HookFrame*, HDC, HGDIOBJ object) noexcept {
    if (pfnSelectObject == nullptr) {
        return ServedWith(HGDIOBJ{nullptr});
    }
    if (GetObjectType(object) == OBJ_FONT) {
        try {
            const std::lock_guard<std::mutex> lock(RemappableFontsMutex);
            RemapFontSelected = RemappableFonts.count(static_cast<HFONT>(object)) != 0;
            DescribeSelectedFont(object);
        } catch (...) {
            // The lock cannot be taken; the thread keeps its previous state.
        }
    }
    return PassOnTo(pfnSelectObject);
}
VORNIDE_HOOK(HookSelectObject, DecideSelectObject, 8);
