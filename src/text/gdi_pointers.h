#pragma once
// The real gdi32 functions, as the hooks reach them: pfnCreateFontA, pfnCreateFontIndirectA, ...,
// pfnExtTextOutW, one per function of VORNIDE_GDI_FUNCTIONS, each typed as its function. Null at
// load; the start-up work writes each once with GetProcAddress, all before the first GDI hook is
// installed, and nothing writes them again.
#include <windows.h>

#include "text/gdi_functions.h"

#define VORNIDE_GDI_POINTER(name, lookUp, hooking) extern decltype(&name) pfn##name;
VORNIDE_GDI_FUNCTIONS(VORNIDE_GDI_POINTER)
#undef VORNIDE_GDI_POINTER
