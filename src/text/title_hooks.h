#pragma once
// The window-title hooks: inline detours on user32's SetWindowTextA and CreateWindowExA. A title that
// a title rule names is shown as its replacement, set in UTF-16 by DefWindowProcW so that the game's
// window procedure does not see it; every other call goes to the real function unchanged.
#include <windows.h>

#include <string>

// `text` (NUL-terminated, may be null) in UTF-16 read with `codePage`, without NUL; empty for a null
// or empty text or a conversion that fails.
std::wstring MultiByteToWide(const char* text, UINT codePage);

// The replacement for a narrow title, empty when no rule names it. The title is read first as
// Shift-JIS and, when that reading finds no rule, in the process ANSI code page. `shiftJisCodePage`
// is 932 everywhere but in tests, which name a code page that does not convert to take the first
// reading away.
std::wstring TranslateTitle(const char* title, UINT shiftJisCodePage = 932);

// The hooks themselves. A call that a hook does not serve is passed on by a jump to the real function, which
// returns straight to the caller.
extern "C" {
BOOL WINAPI HookSetWindowTextA(HWND window, LPCSTR text);

HWND WINAPI HookCreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                                int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
}
