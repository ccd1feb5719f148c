#pragma once
// The font hooks: every font the game executable creates goes through HookCreateFontIndirectW, which
// makes a request that the font rule matches as the replacement font and records it as remappable;
// a font selection records, for the selecting thread, whether its font is remappable.
#include <windows.h>

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

// Fonts made under a font rule and not deleted since. Guarded by RemappableFontsMutex.
extern std::set<HFONT> RemappableFonts;
extern std::mutex RemappableFontsMutex;

// Whether the font that this thread last selected was remappable at that moment.
extern thread_local bool RemapFontSelected;

// The description of the font that this thread last selected, NUL-terminated ("Font Name: ...,
// Height: ..., Width: ..., Weight: ..." or "Unknown Font"); empty before the first selection.
// A fixed array, not a string: a thread-local with a destructor would have to run at thread exit
// from a library that may already have been unloaded.
constexpr std::size_t FontDescriptionCapacity = 128;
extern thread_local wchar_t SelectedFontDescription[FontDescriptionCapacity];

// A narrow text in the process ANSI code page to UTF-16; every byte takes part, NULs too.
std::wstring AnsiToWide(std::string_view text);

// The hooks themselves (runtime/base/hook_calls.h): a call that goes to gdi32 as the game made it is passed on.
extern "C" {
HFONT WINAPI HookCreateFontIndirectW(const LOGFONTW* lf);
HFONT WINAPI HookCreateFontW(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                             DWORD underline, DWORD strikeOut, DWORD charSet, DWORD outPrecision, DWORD clipPrecision,
                             DWORD quality, DWORD pitchAndFamily, LPCWSTR face);
HFONT WINAPI HookCreateFontIndirectA(const LOGFONTA* lf);
HFONT WINAPI HookCreateFontA(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                             DWORD underline, DWORD strikeOut, DWORD charSet, DWORD outPrecision, DWORD clipPrecision,
                             DWORD quality, DWORD pitchAndFamily, LPCSTR face);
BOOL WINAPI HookDeleteObject(HGDIOBJ object);
HGDIOBJ WINAPI HookSelectObject(HDC dc, HGDIOBJ object);
}
