#pragma once
// The real gdi32 functions, as the hooks reach them. Null at load; the start-up work writes each
// once with GetProcAddress, all before the first GDI hook is installed, and nothing writes them again.
#include <windows.h>

extern decltype(&CreateFontA) pfnCreateFontA;
extern decltype(&CreateFontIndirectA) pfnCreateFontIndirectA;
extern decltype(&CreateFontW) pfnCreateFontW;
extern decltype(&CreateFontIndirectW) pfnCreateFontIndirectW;
extern decltype(&DeleteObject) pfnDeleteObject;
extern decltype(&SelectObject) pfnSelectObject;
extern decltype(&GetGlyphOutlineA) pfnGetGlyphOutlineA;
extern decltype(&GetGlyphOutlineW) pfnGetGlyphOutlineW;
extern decltype(&TextOutA) pfnTextOutA;
extern decltype(&TextOutW) pfnTextOutW;
extern decltype(&ExtTextOutA) pfnExtTextOutA;
extern decltype(&ExtTextOutW) pfnExtTextOutW;
