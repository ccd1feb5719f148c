/*
 * Defines the pfn pointer for every function in VORNIDE_GDI_FUNCTIONS, each starting null.
 */
#include "text/gdi_pointers.h"

#define VORNIDE_GDI_POINTER(name, lookUp, hooking) decltype(&name) pfn##name = nullptr;
VORNIDE_GDI_FUNCTIONS(VORNIDE_GDI_POINTER)
#undef VORNIDE_GDI_POINTER
