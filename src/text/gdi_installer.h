#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "hooking/hook_kit.h"
#include "text/gdi_functions.h"

// Saved import entries of the twelve gdi32 hooks (IatOriginalCreateFontA, ..., IatOriginalExtTextOutW,
// one per function of VORNIDE_GDI_FUNCTIONS); only the hooking layer writes them.
#define VORNIDE_IAT_ORIGINAL(name, lookUp, hooking) extern std::uint64_t IatOriginal##name;
VORNIDE_GDI_FUNCTIONS(VORNIDE_IAT_ORIGINAL)
#undef VORNIDE_IAT_ORIGINAL

// The start-up work: fills the character map, takes the twelve gdi32 addresses and hooks the game
// executable's imports of them. Runs once, on the start-up thread, alongside the game.
void InstallGdiHooks();

// Unload begins: every import jump (runtime/base/hook_calls.h) that the installer gave the game's import table leads
// to what the entry held before, so that an address the game has kept reaches gdi32 once the library has gone; where
// that was another tool's hook and the tool has gone since, to gdi32's own function.
void LeadGdiImportJumpsBack() noexcept;

// A new import-table hook of gdi32's `functionName` in `moduleName`, made but not installed.
std::unique_ptr<PLH::IatHook> MakeGdiIatHook(const char* functionName, std::uint64_t callback,
                                             std::uint64_t* savedEntryVariable, const std::wstring& moduleName);
