/*
 * Defines the library's module handle, which stays null until attach stores it.
 */
#include "runtime/base/module_handle.h"

HMODULE ModuleHandle = nullptr;
