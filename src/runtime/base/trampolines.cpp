/*
 * Defines the six trampoline variables; each is 0 until its detour installs.
 */
#include "runtime/base/trampolines.h"

std::uint64_t pfnCreateFileA = 0;
std::uint64_t pfnSetFilePointer = 0;
std::uint64_t pfnReadFile = 0;
std::uint64_t pfnCloseHandle = 0;
std::uint64_t pfnSetWindowTextA = 0;
std::uint64_t pfnCreateWindowExA = 0;
