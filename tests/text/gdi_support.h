#pragma once
// Test support for the GDI hooks: the gdi32 pointers set to the real functions or to recorders
// that note what reached them and then call the real function, a memory device context, and a
// character map filled from a few rows of the table.
#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "text/char_map.h"
#include "text/font_hooks.h"
#include "text/gdi_pointers.h"

// The seven Gothic face units that the font rule matches (the Shift-JIS face read in code page 936).
inline const wchar_t* const RuleFace = L"\u4FF5\u4FFD \u50D1\u50D4\u50E2\u50CB";
// "ＭＳ ゴシック" and its Shift-JIS bytes.
inline const wchar_t* const GothicFace = L"\uFF2D\uFF33 \u30B4\u30B7\u30C3\u30AF";
inline const char* const GothicFaceShiftJis = "\x82\x6C\x82\x72\x20\x83\x53\x83\x56\x83\x62\x83\x4E";

inline void UseRealGdi() {
#define VORNIDE_USE_REAL(name, lookUp, hooking) pfn##name = &name;
    VORNIDE_GDI_FUNCTIONS(VORNIDE_USE_REAL)
#undef VORNIDE_USE_REAL
}

// One call that reached a real drawing or glyph function.
struct GdiCall {
    std::string function;
    HDC dc = nullptr;
    int x = 0;
    int y = 0;
    UINT options = 0;
    const RECT* rect = nullptr;
    const void* textPointer = nullptr;
    std::wstring wide;    // the units passed to a wide function
    std::string narrow;   // the bytes passed to an ANSI function
    long long count = 0;  // as the function reads it (signed for TextOut, unsigned for ExtTextOut)
    const INT* spacingPointer = nullptr;
    std::vector<INT> spacing;  // the entries the function reads
    UINT character = 0;
    UINT format = 0;
};

inline std::vector<GdiCall>& GdiCalls() {
    static std::vector<GdiCall> calls;
    return calls;
}

namespace gdi_support_detail {

// Notes the text of a call: `count` units (wide) or bytes (ANSI) at `text`, when they can be read.
inline void CopyText(GdiCall& call, const wchar_t* text, long long count) {
    if (text != nullptr && count > 0 && count < 0x10000) {
        call.wide.assign(text, static_cast<std::size_t>(count));
    }
}
inline void CopyText(GdiCall& call, const char* text, long long count) {
    if (text != nullptr && count > 0 && count < 0x10000) {
        call.narrow.assign(text, static_cast<std::size_t>(count));
    }
}

template <typename Char, auto Real>
BOOL WINAPI RecordTextOut(HDC dc, int x, int y, const Char* text, int count) {
    GdiCall call;
    call.function = sizeof(Char) == 1 ? "TextOutA" : "TextOutW";
    call.dc = dc;
    call.x = x;
    call.y = y;
    call.textPointer = text;
    call.count = count;
    CopyText(call, text, count);
    GdiCalls().push_back(call);
    return Real(dc, x, y, text, count);
}

template <typename Char, auto Real>
BOOL WINAPI RecordExtTextOut(HDC dc, int x, int y, UINT options, const RECT* rect, const Char* text, UINT count,
                             const INT* spacing) {
    GdiCall call;
    call.function = sizeof(Char) == 1 ? "ExtTextOutA" : "ExtTextOutW";
    call.dc = dc;
    call.x = x;
    call.y = y;
    call.options = options;
    call.rect = rect;
    call.textPointer = text;
    call.count = count;
    CopyText(call, text, count);
    call.spacingPointer = spacing;
    if (spacing != nullptr && count < 0x10000u) {
        const std::size_t entries = count * ((options & ETO_PDY) != 0 ? 2u : 1u);
        call.spacing.assign(spacing, spacing + entries);
    }
    GdiCalls().push_back(call);
    return Real(dc, x, y, options, rect, text, count, spacing);
}

template <bool Wide, auto Real>
DWORD WINAPI RecordGetGlyphOutline(HDC dc, UINT character, UINT format, LPGLYPHMETRICS metrics, DWORD size,
                                   LPVOID buffer, const MAT2* matrix) {
    GdiCall call;
    call.function = Wide ? "GetGlyphOutlineW" : "GetGlyphOutlineA";
    call.dc = dc;
    call.character = character;
    call.format = format;
    GdiCalls().push_back(call);
    return Real(dc, character, format, metrics, size, buffer, matrix);
}

}  // namespace gdi_support_detail

// The real functions for fonts, recorders for drawing and glyphs.
inline void UseRecordingGdi() {
    UseRealGdi();
    using namespace gdi_support_detail;
    pfnTextOutW = &RecordTextOut<wchar_t, &TextOutW>;
    pfnExtTextOutW = &RecordExtTextOut<wchar_t, &ExtTextOutW>;
    pfnTextOutA = &RecordTextOut<char, &TextOutA>;
    pfnExtTextOutA = &RecordExtTextOut<char, &ExtTextOutA>;
    pfnGetGlyphOutlineW = &RecordGetGlyphOutline<true, &GetGlyphOutlineW>;
    pfnGetGlyphOutlineA = &RecordGetGlyphOutline<false, &GetGlyphOutlineA>;
    GdiCalls().clear();
}

// A memory device context over a white 32-bit top-down DIB.
struct MemoryDc {
    HDC dc = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ previousBitmap = nullptr;
    DWORD* pixels = nullptr;
    int width = 0;
    int height = 0;

    MemoryDc(int w, int h) : width(w), height(h) {
        dc = CreateCompatibleDC(nullptr);
        BITMAPINFO info = {};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = w;
        info.bmiHeader.biHeight = -h;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        pixels = static_cast<DWORD*>(bits);
        previousBitmap = SelectObject(dc, bitmap);
        Clear();
    }
    ~MemoryDc() {
        SelectObject(dc, previousBitmap);
        DeleteObject(bitmap);
        DeleteDC(dc);
    }
    MemoryDc(const MemoryDc&) = delete;
    MemoryDc& operator=(const MemoryDc&) = delete;

    void Clear() {
        for (int i = 0; i < width * height; ++i) {
            pixels[i] = 0x00FFFFFF;
        }
    }
    std::vector<DWORD> Pixels() const {
        GdiFlush();
        return std::vector<DWORD>(pixels, pixels + width * height);
    }
};

// Rows of the character table, enough for the tests.
inline void FillSomeCharMap() {
    CharMap = {
        {0x9019, 0x8FD9}, {0x8AAC, 0x8BF4}, {0x51DC, 0x4F60}, {0x6642, 0x65F6},
        {0x30FB, 0x00B7}, {0x30FC, 0x2014}, {0x5FB3, 0x5FB7}, {0x91DB, 0x7806},
    };
}

// A font made through the hooks under the font rule (so it is remappable), at a given size.
inline HFONT MakeRuleFont() {
    LOGFONTW lf = {};
    lf.lfHeight = -112;
    lf.lfWeight = 400;
    lf.lfCharSet = SHIFTJIS_CHARSET;
    wcscpy(lf.lfFaceName, RuleFace);
    return HookCreateFontIndirectW(&lf);
}

// Forgets every recorded font and this thread's selection, as in a fresh process.
inline void ResetFontState() {
    {
        const std::lock_guard<std::mutex> lock(RemappableFontsMutex);
        RemappableFonts.clear();
    }
    RemapFontSelected = false;
    SelectedFontDescription[0] = L'\0';
}

// A copy of `size` bytes that ends where readable memory ends: the page after it cannot be read. With no bytes,
// the pointer is the start of that page.
class AtPageEnd {
public:
    // The page after the bytes starts with zeros: with `next` PAGE_READWRITE | PAGE_GUARD, a text's NUL lies there.
    AtPageEnd(const void* bytes, std::size_t size, DWORD next = PAGE_NOACCESS) {
        base_ = static_cast<char*>(VirtualAlloc(nullptr, 2 * Page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD former = 0;
        VirtualProtect(base_ + Page, Page, next, &former);
        data_ = base_ + Page - size;
        if (size != 0) std::memcpy(data_, bytes, size);
    }
    ~AtPageEnd() { VirtualFree(base_, 0, MEM_RELEASE); }
    AtPageEnd(const AtPageEnd&) = delete;
    AtPageEnd& operator=(const AtPageEnd&) = delete;

    template <typename T>
    const T* As() const {
        return reinterpret_cast<const T*>(data_);
    }

    // The protection of the page after the bytes, as the memory manager tells it without touching the page.
    DWORD NextPageProtection() const {
        MEMORY_BASIC_INFORMATION region = {};
        VirtualQuery(base_ + Page, &region, sizeof region);
        return region.Protect;
    }

private:
    static constexpr std::size_t Page = 4096;
    char* base_ = nullptr;
    char* data_ = nullptr;
};

// Counts the exceptions that this process raises while it lives, as a game's vectored handler (a crash reporter, a
// protection) sees them, before any other handler.
class RaisedExceptions {
public:
    RaisedExceptions() : handler_(AddVectoredExceptionHandler(1, &OnException)) { Seen = 0; }
    ~RaisedExceptions() { RemoveVectoredExceptionHandler(handler_); }
    RaisedExceptions(const RaisedExceptions&) = delete;
    RaisedExceptions& operator=(const RaisedExceptions&) = delete;
    long Count() const { return Seen.load(); }

private:
    static LONG CALLBACK OnException(EXCEPTION_POINTERS*) {
        ++Seen;
        return EXCEPTION_CONTINUE_SEARCH;
    }
    static inline std::atomic<long> Seen{0};
    void* handler_;
};

inline LOGFONTW LogFontOf(HGDIOBJ font) {
    LOGFONTW lf = {};
    GetObjectW(font, sizeof lf, &lf);
    return lf;
}

inline bool IsRemappable(HFONT font) {
    const std::lock_guard<std::mutex> lock(RemappableFontsMutex);
    return RemappableFonts.count(font) != 0;
}
