#pragma once
// Which gdi32 functions this test program imports by name: all twelve, or, built with
// RUNTIME_PARTIAL_GDI_IMPORTS, all but GetGlyphOutlineA and TextOutW.
#include <string_view>

constexpr bool ImportsGdiFunction([[maybe_unused]] std::string_view name) {
#ifdef RUNTIME_PARTIAL_GDI_IMPORTS
    return name != "GetGlyphOutlineA" && name != "TextOutW";
#else
    return true;
#endif
}
