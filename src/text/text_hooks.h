#pragma once
// The drawing hooks. The wide ones replace each unit found in the character map while the calling
// thread's last selected font is remappable; the ANSI ones read the game's bytes as Shift-JIS and
// hand the text to the wide ones, so ANSI text is always drawn by the real wide functions.
// Glyph indices (GGO_GLYPH_INDEX, ETO_GLYPH_INDEX) are not characters and pass through unchanged.
#include <windows.h>

#include <string>
#include <string_view>

// `text` read as Shift-JIS (code page 932), every byte taking part; empty when it converts to nothing.
std::wstring SjisToWide(std::string_view text);

// The hooks themselves (runtime/base/hook_calls.h): a call that goes to gdi32 as the game made it is passed on.
extern "C" {
DWORD WINAPI HookGetGlyphOutlineW(HDC dc, UINT uChar, UINT format, LPGLYPHMETRICS metrics, DWORD bufferSize,
                                  LPVOID buffer, const MAT2* matrix);
BOOL WINAPI HookTextOutW(HDC dc, int x, int y, LPCWSTR text, int count);
BOOL WINAPI HookExtTextOutW(HDC dc, int x, int y, UINT options, const RECT* rect, LPCWSTR text, UINT count,
                            const INT* spacing);
DWORD WINAPI HookGetGlyphOutlineA(HDC dc, UINT uChar, UINT format, LPGLYPHMETRICS metrics, DWORD bufferSize,
                                  LPVOID buffer, const MAT2* matrix);
BOOL WINAPI HookTextOutA(HDC dc, int x, int y, LPCSTR text, int count);
BOOL WINAPI HookExtTextOutA(HDC dc, int x, int y, UINT options, const RECT* rect, LPCSTR text, UINT count,
                            const INT* spacing);
}
