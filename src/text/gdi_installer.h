#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "hooking/hook_kit.h"

// Saved import entries of the twelve gdi32 hooks; only the hooking layer writes them.
extern std::uint64_t IatOriginalCreateFontA;
extern std::uint64_t IatOriginalCreateFontIndirectA;
extern std::uint64_t IatOriginalCreateFontW;
extern std::uint64_t IatOriginalCreateFontIndirectW;
extern std::uint64_t IatOriginalDeleteObject;
extern std::uint64_t IatOriginalSelectObject;
extern std::uint64_t IatOriginalGetGlyphOutlineA;
extern std::uint64_t IatOriginalGetGlyphOutlineW;
extern std::uint64_t IatOriginalTextOutA;
extern std::uint64_t IatOriginalTextOutW;
extern std::uint64_t IatOriginalExtTextOutA;
extern std::uint64_t IatOriginalExtTextOutW;

// The start-up work: fills the character map, takes the twelve gdi32 addresses and hooks the game
// executable's imports of them. Runs once, on the start-up thread, alongside the game.
void InstallGdiHooks();

// A new import-table hook of gdi32's `functionName` in `moduleName`, made but not installed.
std::unique_ptr<PLH::IatHook> MakeGdiIatHook(const char* functionName, std::uint64_t callback,
                                             std::uint64_t* savedEntryVariable, const std::wstring& moduleName);
