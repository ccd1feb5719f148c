#pragma once
// The lists that hold every installed hook, and the one way the library entry installs an inline detour.
#include <cstdint>
#include <memory>
#include <vector>

#include "hooking/hook_kit.h"

using DetourList = std::vector<std::shared_ptr<PLH::x86Detour>>;

// Detours of CreateFileA, SetFilePointer, ReadFile, CloseHandle (in that order, those that installed).
extern DetourList FileDetours;
// Detours of SetWindowTextA and CreateWindowExA.
extern DetourList TitleDetours;
// The gdi32 import-table hooks of the game executable that installed, in hooking order.
extern std::vector<std::unique_ptr<PLH::IatHook>> GdiIatHooks;

// Makes a detour of `target` to `callback`, installs it, and keeps it in `list` only if it installed.
// The hooking layer writes the trampoline's address into *trampolineVariable before the target changes.
void InstallDetour(std::uint64_t target, std::uint64_t callback, std::uint64_t* trampolineVariable, DetourList& list);

// Removes the detours of `list` from the last installed to the first (only those still installed) and
// empties it.
void RemoveDetours(DetourList& list);
