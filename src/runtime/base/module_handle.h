#pragma once
#include <windows.h>

// The library's own module handle, stored by DllMain at process attach before anything else.
extern HMODULE ModuleHandle;
