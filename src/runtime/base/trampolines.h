#pragma once
#include <cstdint>

// The six inline detours' ways back to the real functions. The hooking layer writes the trampoline's
// address into a variable before it patches the target and sets it back to 0 when the detour is
// removed; a callback calls the address as a function of the hooked function's own signature.
extern std::uint64_t pfnCreateFileA;
extern std::uint64_t pfnSetFilePointer;
extern std::uint64_t pfnReadFile;
extern std::uint64_t pfnCloseHandle;
extern std::uint64_t pfnSetWindowTextA;
extern std::uint64_t pfnCreateWindowExA;

// A function's address as the hooking layer takes it.
template <typename F>
inline std::uint64_t AddressOf(F* function) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(function));
}

// Calls through a trampoline variable as the function type F.
template <typename F>
inline F TrampolineTo(std::uint64_t address) {
    return reinterpret_cast<F>(static_cast<std::uintptr_t>(address));
}

// The real function behind a detour: its trampoline while the detour is installed, the platform's own
// function once the detour has been removed (its variable is then 0 and the function's bytes restored).
template <typename F>
inline F RealFunction(std::uint64_t trampoline, F platformFunction) {
    return trampoline != 0 ? TrampolineTo<F>(trampoline) : platformFunction;
}
