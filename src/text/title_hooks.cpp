#include "text/title_hooks.h"

#include <cstddef>
#include <string>

#include "runtime/base/caller_memory.h"
#include "runtime/base/hook_calls.h"
#include "runtime/base/trampolines.h"
#include "text/code_pages.h"
#include "text/title_rules.h"

namespace {

// Keep size, position and order; recalculate the frame so the new caption is drawn.
constexpr UINT KeepPlaceRedrawFrame = SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED;

// The replacement for the game's `title`; empty when no rule names it, when the title cannot be read (the real
// function then answers, as it answers such a title), or when there is no memory to look.
std::wstring ReplacementFor(const char* title) noexcept {
    try {
        std::string read;
        const bool readable = ReadCallerText(title, std::string::npos,
                                             [&read](const char* bytes, std::size_t count) { read.append(bytes, count); });
        return readable ? TranslateTitle(read.c_str()) : std::wstring();
    } catch (...) {
        return {};
    }
}

// Shows a replaced title. SetWindowPos waits for the window's thread when that is another one, and under Wine
// a thread's first SetWindowPos waits for the loader lock; both calls come back through the gate.
void ShowTitle(HookFrame* frame, HWND window, const std::wstring& title) {
    CallThatMayWait(frame, &DefWindowProcW, window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(title.c_str()));
    CallThatMayWait(frame, &SetWindowPos, window, nullptr, 0, 0, 0, 0, KeepPlaceRedrawFrame);
}

}  // namespace

std::wstring MultiByteToWide(const char* text, UINT codePage) {
    return text == nullptr ? std::wstring() : BytesToWide(text, codePage);
}

std::wstring TranslateTitle(const char* title, UINT shiftJisCodePage) {
    if (title == nullptr) {
        return {};
    }
    std::wstring replacement = FindTitleRule(MultiByteToWide(title, shiftJisCodePage));
    if (!replacement.empty()) {
        return replacement;
    }
    return FindTitleRule(MultiByteToWide(title, CP_ACP));
}

// A title that no rule names leaves the library before the real function runs: the call is passed on
// (runtime/base/hook_calls.h), since setting a title on a busy window's thread waits until that thread takes
// its messages.

extern "C" HookDecision WINAPI DecideSetWindowTextA(HookFrame* frame, HWND window, LPCSTR text) noexcept {
    const HookDecision passOn = PassOnTo(RealFunction(pfnSetWindowTextA, &SetWindowTextA));
    if (text == nullptr) {
        return passOn;
    }
    const std::wstring replacement = ReplacementFor(text);
    if (replacement.empty()) {
        return passOn;
    }
    if (window == nullptr || !IsWindow(window)) {
        return ServedWith(FALSE);
    }
    SetResultIfGone(frame, TRUE);
    ShowTitle(frame, window, replacement);
    return ServedWith(TRUE);
}
VORNIDE_HOOK(HookSetWindowTextA, DecideSetWindowTextA, 8);

// A named title has to be shown once the window exists, so the real CreateWindowExA, which runs the game's
// window procedure, comes back through the gate.
extern "C" HookDecision WINAPI DecideCreateWindowExA(HookFrame* frame, DWORD exStyle, LPCSTR className,
                                                     LPCSTR windowName, DWORD style, int x, int y, int width,
                                                     int height, HWND parent, HMENU menu, HINSTANCE instance,
                                                     LPVOID param) noexcept {
    const auto realCreateWindowExA = RealFunction(pfnCreateWindowExA, &CreateWindowExA);
    const std::wstring replacement = windowName != nullptr ? ReplacementFor(windowName) : std::wstring();
    if (replacement.empty()) {
        return PassOnTo(realCreateWindowExA);
    }
    const HWND window = CallThatMayWait(frame, realCreateWindowExA, exStyle, className, windowName, style, x, y,
                                        width, height, parent, menu, instance, param);
    if (window != nullptr && IsWindow(window)) {
        SetResultIfGone(frame, window);
        ShowTitle(frame, window, replacement);
    }
    return ServedWith(window);
}
VORNIDE_HOOK(HookCreateWindowExA, DecideCreateWindowExA, 48);
