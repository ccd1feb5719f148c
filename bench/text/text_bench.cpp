// Text benchmarks (Windows, run under Wine), one line per figure:
//   1. TextOutW of a 100-unit string with remapping on, through HookTextOutW with the default log
//      sink, against the real TextOutW given the already-remapped string. Rounds alternate the two,
//      and the ratio is of their medians. Then the same through the import jump that the game's
//      import entry leads to, in the shelter's memory.
//   2. RemapString, per unit, over the built-in table.
//   3. One Log call: with the default sink (nobody listening), and with a sink that keeps nothing
//      (so the line is formatted).
#include <windows.h>

#include <cstdio>
#include <string>

#include "runtime/base/hook_calls.h"
#include "runtime/base/log.h"
#include "text/char_map.h"
#include "text/char_table.h"
#include "text/font_hooks.h"
#include "text/gdi_pointers.h"
#include "text/text_hooks.h"

#include "../windows_timing.h"

namespace {

void DiscardLine(const wchar_t*, std::size_t) noexcept {}

// 100 units: sources of the table mixed with kana, punctuation and ASCII, as game text runs.
std::wstring GameText() {
    std::wstring text;
    const wchar_t filler[] = L"\u3001\u3042\u3044A\u300C\u300D ";
    for (std::size_t i = 0; text.size() < 100; ++i) {
        if (i % 3 == 2) {
            text.push_back(filler[i % 7]);
        } else {
            text.push_back(static_cast<wchar_t>(CharPairs[(i * 37) % CharPairs.size()].source));
        }
    }
    return text;
}

}  // namespace

int main() {
    pfnCreateFontIndirectW = &CreateFontIndirectW;
    pfnSelectObject = &SelectObject;
    pfnDeleteObject = &DeleteObject;
    pfnTextOutW = &TextOutW;
    FillCharMap();

    const HDC dc = CreateCompatibleDC(nullptr);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = 1600;
    info.bmiHeader.biHeight = -128;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    const HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    SelectObject(dc, bitmap);
    LOGFONTW request = {};
    request.lfHeight = -112;
    request.lfWeight = 400;
    wcscpy(request.lfFaceName, L"\u4FF5\u4FFD \u50D1\u50D4\u50E2\u50CB");
    const HFONT font = HookCreateFontIndirectW(&request);
    HookSelectObject(dc, font);
    if (font == nullptr || !RemapFontSelected) {
        std::fprintf(stderr, "the rule font was not made or selected\n");
        return 1;
    }

    // 1. Drawing through the hook against drawing the remapped text directly.
    const std::wstring text = GameText();
    std::wstring remapped = text;
    RemapString(remapped);
    const int length = static_cast<int>(text.size());
    for (int warm = 0; warm < 20; ++warm) {  // fill the glyph cache
        HookTextOutW(dc, 0, 0, text.c_str(), length);
        TextOutW(dc, 0, 0, remapped.c_str(), length);
    }
    const auto [hookedMedian, directMedian] =
        CompareMedians(40, 50, [&](int) { HookTextOutW(dc, 0, 0, text.c_str(), length); },
                       [&](int) { TextOutW(dc, 0, 0, remapped.c_str(), length); });
    std::printf("TextOutW, 100 units, remapping on: through HookTextOutW %.2f us, real TextOutW %.2f us, ratio %.3f\n",
                hookedMedian * 1e6, directMedian * 1e6, hookedMedian / directMedian);
    if (!PlaceHookShelter()) {
        std::fprintf(stderr, "no shelter for the import jump\n");
        return 1;
    }
    const auto throughJump = reinterpret_cast<decltype(&TextOutW)>(
        ImportJumpTo(0, reinterpret_cast<std::uintptr_t>(&HookTextOutW)));
    const auto [jumpMedian, realMedian] =
        CompareMedians(40, 50, [&](int) { throughJump(dc, 0, 0, text.c_str(), length); },
                       [&](int) { TextOutW(dc, 0, 0, remapped.c_str(), length); });
    std::printf("TextOutW, 100 units, remapping on: through the import jump %.2f us, real TextOutW %.2f us, "
                "ratio %.3f\n",
                jumpMedian * 1e6, realMedian * 1e6, jumpMedian / realMedian);

    // 2. RemapString per unit (a fresh copy each call; the copy is timed apart and subtracted).
    std::wstring work;
    const double copyOnly = MedianSeconds(15, 20000, [&](int) { work = text; });
    const double copyAndRemap = MedianSeconds(15, 20000, [&](int) {
        work = text;
        RemapString(work);
    });
    std::printf("RemapString: %.2f ns per unit (100-unit text, %zu entries in the map)\n",
                (copyAndRemap - copyOnly) * 1e9 / static_cast<double>(text.size()), CharMap.size());

    // 3. One Log call.
    const std::wstring_view line(text);
    const double defaultSink = MedianSeconds(15, 100000, [&](int i) {
        Log(L"TextOutW string: \"{}\" with {}", line, i);
    });
    SetLogSink(&DiscardLine);
    const double formatted = MedianSeconds(15, 20000, [&](int i) {
        Log(L"TextOutW string: \"{}\" with {}", line, i);
    });
    SetLogSink(&DebugOutputSink);
    std::printf("Log: %.1f ns with the default sink and no listener, %.1f ns formatted (100-unit text) for a sink\n",
                defaultSink * 1e9, formatted * 1e9);

    HookSelectObject(dc, GetStockObject(SYSTEM_FONT));
    HookDeleteObject(font);
    DeleteObject(bitmap);
    DeleteDC(dc);
    return 0;
}
