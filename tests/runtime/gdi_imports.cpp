// This program imports the twelve gdi32 functions by name, as the game does: referencing them makes the
// linker import them. RUNTIME_PARTIAL_GDI_IMPORTS leaves GetGlyphOutlineA and TextOutW out.
#include <windows.h>

extern const void* const GdiImports[];
const void* const GdiImports[] = {
    reinterpret_cast<const void*>(&CreateFontA),      reinterpret_cast<const void*>(&CreateFontIndirectA),
    reinterpret_cast<const void*>(&CreateFontW),      reinterpret_cast<const void*>(&CreateFontIndirectW),
    reinterpret_cast<const void*>(&SelectObject),     reinterpret_cast<const void*>(&GetGlyphOutlineW),
    reinterpret_cast<const void*>(&TextOutA),         reinterpret_cast<const void*>(&ExtTextOutA),
    reinterpret_cast<const void*>(&ExtTextOutW),      reinterpret_cast<const void*>(&DeleteObject),
#ifndef RUNTIME_PARTIAL_GDI_IMPORTS
    reinterpret_cast<const void*>(&GetGlyphOutlineA), reinterpret_cast<const void*>(&TextOutW),
#endif
};
