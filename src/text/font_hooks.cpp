#include "text/font_hooks.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cwchar>

#include "runtime/base/init_order.h"
#include "runtime/base/hook_calls.h"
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

HFONT WINAPI HookCreateFontIndirectW(const LOGFONTW* lf) {
    HookCall call;
    if (pfnCreateFontIndirectW == nullptr || lf == nullptr) {
        return nullptr;
    }
    const std::wstring_view face = FaceOf(*lf);
    const FontRule* rule = FindFontRule(face, lf->lfHeight, lf->lfWidth, lf->lfWeight);
    if (rule == nullptr) {
        return pfnCreateFontIndirectW(lf);
    }
    const FontSpec& made = rule->second;
    Log(L"CreateFontIndirectW matched rule. Creating remappable font. [{}] -> [{}]", face, made.face);

    LOGFONTW replacement = *lf;
    replacement.lfHeight = made.height;
    replacement.lfWidth = made.width;
    replacement.lfWeight = made.weight;
    replacement.lfCharSet = GB2312_CHARSET;
    SetFaceName(replacement.lfFaceName, made.face);
    const HFONT font = pfnCreateFontIndirectW(&replacement);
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

HFONT WINAPI HookCreateFontW(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                             DWORD underline, DWORD strikeOut, DWORD charSet, DWORD outPrecision, DWORD clipPrecision,
                             DWORD quality, DWORD pitchAndFamily, LPCWSTR face) {
    HookCall call;
    if (pfnCreateFontW == nullptr) {
        return nullptr;
    }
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
    if (face != nullptr) {
        SetFaceName(lf.lfFaceName, {face, wcsnlen(face, LF_FACESIZE)});
    }
    return HookCreateFontIndirectW(&lf);
}

HFONT WINAPI HookCreateFontIndirectA(const LOGFONTA* lf) {
    HookCall call;
    if (pfnCreateFontIndirectA == nullptr || lf == nullptr) {
        return nullptr;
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
    return HookCreateFontIndirectW(&wide);
}

HFONT WINAPI HookCreateFontA(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                             DWORD underline, DWORD strikeOut, DWORD charSet, DWORD outPrecision, DWORD clipPrecision,
                             DWORD quality, DWORD pitchAndFamily, LPCSTR face) {
    HookCall call;
    if (pfnCreateFontA == nullptr) {
        return nullptr;
    }
    try {
        const std::wstring wideFace = AnsiToWide(face != nullptr ? std::string_view(face) : std::string_view());
        return HookCreateFontW(height, width, escapement, orientation, weight, italic, underline, strikeOut, charSet,
                               outPrecision, clipPrecision, quality, pitchAndFamily, wideFace.c_str());
    } catch (...) {
        return nullptr;  // no memory for the face name
    }
}

BOOL WINAPI HookDeleteObject(HGDIOBJ object) {
    HookCall call;
    if (pfnDeleteObject == nullptr) {
        return FALSE;
    }
    if (GetObjectType(object) == OBJ_FONT) {
        try {
            const std::lock_guard<std::mutex> lock(RemappableFontsMutex);
            RemappableFonts.erase(static_cast<HFONT>(object));
        } catch (...) {
            // The lock cannot be taken; the deletion itself still goes ahead.
        }
    }
    return pfnDeleteObject(object);
}

HGDIOBJ WINAPI HookSelectObject(HDC dc, HGDIOBJ object) {
    HookCall call;
    if (pfnSelectObject == nullptr) {
        return nullptr;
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
    return pfnSelectObject(dc, object);
}
