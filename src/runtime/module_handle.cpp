/*
 * Defines the global module handle, which is null until something assigns it.
 */
#include "runtime/module_handle.h"

HMODULE ModuleHandle = nullptr;
