#pragma once
// The twelve gdi32 functions whose entries in the game executable's import table are hooked: the one
// list from which their pointers (pfnCreateFontA ...), saved entries (IatOriginalCreateFontA ...), the
// installer's look-up and hooking orders, the stand-in game and the tests all draw.
// Portable: no Windows header, so that programs and tests of every kind can read it.
#include <array>
#include <cstddef>
#include <iterator>

// X(name, look-up position, hooking position). The name is the function's export name, as given to
// GetProcAddress, the hooking layer and the log; the pointer, hook callback and saved entry are named
// pfn<name>, Hook<name> and IatOriginal<name>. Look-up order is the order of the GetProcAddress calls,
// hooking order the order of installation, which the log shows: DeleteObject, looked up fifth, is
// hooked last.
#define VORNIDE_GDI_FUNCTIONS(X)      \
    X(CreateFontA, 1, 1)              \
    X(CreateFontIndirectA, 2, 2)      \
    X(CreateFontW, 3, 3)              \
    X(CreateFontIndirectW, 4, 4)      \
    X(DeleteObject, 5, 12)            \
    X(SelectObject, 6, 5)             \
    X(GetGlyphOutlineA, 7, 6)         \
    X(GetGlyphOutlineW, 8, 7)         \
    X(TextOutA, 9, 8)                 \
    X(TextOutW, 10, 9)                \
    X(ExtTextOutA, 11, 10)            \
    X(ExtTextOutW, 12, 11)

struct GdiFunction {
    const char* name;
    std::size_t lookUp;   // 1-based
    std::size_t hooking;  // 1-based
};

#define VORNIDE_GDI_FUNCTION_ROW(name, lookUp, hooking) GdiFunction{#name, lookUp, hooking},
// In the order of the list; every per-function table made from VORNIDE_GDI_FUNCTIONS has the same order,
// so one index serves them all.
inline constexpr GdiFunction GdiFunctions[] = {VORNIDE_GDI_FUNCTIONS(VORNIDE_GDI_FUNCTION_ROW)};
#undef VORNIDE_GDI_FUNCTION_ROW

inline constexpr std::size_t GdiFunctionCount = std::size(GdiFunctions);

using GdiOrder = std::array<std::size_t, GdiFunctionCount>;

namespace gdi_functions_detail {

// Whether the positions in `position` run from 1 to the count, each once.
constexpr bool IsOrder(std::size_t GdiFunction::*position) {
    std::array<bool, GdiFunctionCount> taken{};
    for (const GdiFunction& f : GdiFunctions) {
        const std::size_t p = f.*position;
        if (p < 1 || p > GdiFunctionCount || taken[p - 1]) return false;
        taken[p - 1] = true;
    }
    return true;
}

// Indices into GdiFunctions, in the order that `position` gives.
constexpr GdiOrder OrderBy(std::size_t GdiFunction::*position) {
    GdiOrder order{};
    for (std::size_t i = 0; i < GdiFunctionCount; ++i) order[GdiFunctions[i].*position - 1] = i;
    return order;
}

}  // namespace gdi_functions_detail

static_assert(gdi_functions_detail::IsOrder(&GdiFunction::lookUp), "look-up positions must run from 1 to the count, each once");
static_assert(gdi_functions_detail::IsOrder(&GdiFunction::hooking), "hooking positions must run from 1 to the count, each once");

inline constexpr GdiOrder GdiLookUpOrder = gdi_functions_detail::OrderBy(&GdiFunction::lookUp);
inline constexpr GdiOrder GdiHookingOrder = gdi_functions_detail::OrderBy(&GdiFunction::hooking);

// The function hooked last: a program that waits for the hooks watches its import entry.
inline constexpr const char* LastHookedGdiFunction = GdiFunctions[GdiHookingOrder.back()].name;
