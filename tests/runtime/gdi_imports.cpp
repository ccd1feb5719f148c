// This program imports gdi32's functions by name, as the game does: referencing them makes the linker
// import them. Which ones it imports, gdi_imports.h says.
#include <windows.h>

#include "gdi_imports.h"
#include "text/gdi_functions.h"

namespace {

// The function's address, or null for one that this program leaves out: that one is named only in a
// lambda that is never called, whose body is never emitted, so the linker does not import it.
template <bool Imported, typename Address>
const void* ImportIf([[maybe_unused]] Address address) {
    if constexpr (Imported) {
        return address();
    } else {
        return nullptr;
    }
}

}  // namespace

#define VORNIDE_TEST_IMPORT(name, lookUp, hooking) \
    ImportIf<ImportsGdiFunction(#name)>([] { return reinterpret_cast<const void*>(&name); }),
extern const void* const GdiImports[];
const void* const GdiImports[] = {VORNIDE_GDI_FUNCTIONS(VORNIDE_TEST_IMPORT)};
#undef VORNIDE_TEST_IMPORT
