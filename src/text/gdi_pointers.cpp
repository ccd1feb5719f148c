#include "text/gdi_pointers.h"

decltype(&CreateFontA) pfnCreateFontA = nullptr;
decltype(&CreateFontIndirectA) pfnCreateFontIndirectA = nullptr;
decltype(&CreateFontW) pfnCreateFontW = nullptr;
decltype(&CreateFontIndirectW) pfnCreateFontIndirectW = nullptr;
decltype(&DeleteObject) pfnDeleteObject = nullptr;
decltype(&SelectObject) pfnSelectObject = nullptr;
decltype(&GetGlyphOutlineA) pfnGetGlyphOutlineA = nullptr;
decltype(&GetGlyphOutlineW) pfnGetGlyphOutlineW = nullptr;
decltype(&TextOutA) pfnTextOutA = nullptr;
decltype(&TextOutW) pfnTextOutW = nullptr;
decltype(&ExtTextOutA) pfnExtTextOutA = nullptr;
decltype(&ExtTextOutW) pfnExtTextOutW = nullptr;
