#include "text/gdi_installer.h"

#include <windows.h>

#include <exception>

#include "runtime/base/hook_calls.h"
#include "runtime/base/hook_lists.h"
#include "runtime/base/log.h"
#include "runtime/base/trampolines.h"
#include "text/char_map.h"
#include "text/font_hooks.h"
#include "text/gdi_functions.h"
#include "text/gdi_pointers.h"
#include "text/text_hooks.h"

#define VORNIDE_IAT_ORIGINAL(name, lookUp, hooking) std::uint64_t IatOriginal##name = 0;
VORNIDE_GDI_FUNCTIONS(VORNIDE_IAT_ORIGINAL)
#undef VORNIDE_IAT_ORIGINAL

static_assert(GdiFunctionCount <= ImportJumpCount, "an import jump for every gdi32 function");

#ifdef NDEBUG
constexpr bool DebugBuild = false;
#else
constexpr bool DebugBuild = true;
#endif

namespace {

template <typename F>
void LookUp(HMODULE gdi32, F*& pointer, const char* name) {
    pointer = reinterpret_cast<F*>(reinterpret_cast<void*>(GetProcAddress(gdi32, name)));
}

// What the installer needs of one function beside its name: how to look up its pointer, whether
// gdi32 has it, its callback and its saved entry.
struct GdiHookSite {
    void (*lookUp)(HMODULE gdi32);
    bool (*exported)();
    std::uint64_t callback;
    std::uint64_t* savedEntry;
};

// The game executable's file name: the text after the last backslash or slash of its path.
std::wstring GameModuleName() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring full = path;
    size_t slash = full.find_last_of(L"\\/");
    return slash == std::wstring::npos ? full : full.substr(slash + 1);
}

}  // namespace

std::unique_ptr<PLH::IatHook> MakeGdiIatHook(const char* functionName, std::uint64_t callback,
                                             std::uint64_t* savedEntryVariable, const std::wstring& moduleName) {
    return std::unique_ptr<PLH::IatHook>(
        new PLH::IatHook(std::string("gdi32.dll"), std::string(functionName), callback, savedEntryVariable, moduleName));
}

void InstallGdiHooks() {
    Log(L"Glyphora DLL Injected. Initializing (Robust Architecture)...");
    Log(L"Mode: {}", L"" VORNIDE_BUILD_MODE);
    Log(L"Debug: {}", DebugBuild);

    FillCharMap();
    Log(L"Loaded {} character mappings.", CharMap.size());

    HMODULE gdi32 = GetModuleHandleW(L"gdi32.dll");
    if (!gdi32) {
        Log(L"FATAL: Failed to get handle for gdi32.dll. Cannot proceed.");
        return;
    }
    // In the order of GdiFunctions, so that one index serves both.
#define VORNIDE_GDI_HOOK_SITE(name, lookUp, hooking)                                    \
    GdiHookSite{[](HMODULE module) { LookUp(module, pfn##name, #name); },               \
                [] { return pfn##name != nullptr; }, AddressOf(&Hook##name), &IatOriginal##name},
    const GdiHookSite sites[] = {VORNIDE_GDI_FUNCTIONS(VORNIDE_GDI_HOOK_SITE)};
#undef VORNIDE_GDI_HOOK_SITE

    // Every pointer is written before the first hook is installed, and never again.
    for (std::size_t i : GdiLookUpOrder) sites[i].lookUp(gdi32);

    const std::wstring moduleName = GameModuleName();

    std::unique_ptr<PLH::IatHook> hook;
    try {
        Log(L"Hooking functions in '{}' for module 'gdi32.dll'...", moduleName);
        for (std::size_t i : GdiHookingOrder) {
            const char* const narrowName = GdiFunctions[i].name;
            const GdiHookSite& site = sites[i];
            const std::wstring name(narrowName, narrowName + std::char_traits<char>::length(narrowName));
            if (!site.exported()) {
                Log(L"-> Cannot hook {}: function not found in gdi32.dll.", name);
                continue;
            }
            // The entry leads to the hook through a jump that outlives the library.
            const std::uint64_t entry = ImportJumpTo(i, static_cast<std::uintptr_t>(site.callback));
            hook = MakeGdiIatHook(narrowName, entry, site.savedEntry, moduleName);
            if (hook->hook()) {
                Log(L"-> {} hooked successfully.", name);
                GdiIatHooks.push_back(std::move(hook));
            } else {
                Log(L"-> {} hook FAILED (Not in IAT, but will be handled).", name);
            }
            hook.reset();
        }
    } catch (const std::exception& e) {
        // A hook made but not yet stored is removed again as it is deleted.
        hook.reset();
        std::wstring message;
        try {
            message = AnsiToWide(e.what());
        } catch (...) {
            // Out of memory again: the line goes out without the message text.
        }
        Log(L"An exception occurred during hooking: {}", message);
    }
    Log(L"Initialization finished.");
}

void LeadGdiImportJumpsBack() noexcept {
    // In the order of GdiFunctions, as the installer gave the jumps out.
#define VORNIDE_FORMER_ENTRY(name, lookUp, hooking) \
    {static_cast<std::uintptr_t>(IatOriginal##name), reinterpret_cast<std::uintptr_t>(pfn##name)},
    const struct {
        std::uintptr_t former;  // the entry's value before the hook: gdi32's function, or another tool's hook
        std::uintptr_t real;    // gdi32's own function
    } jumps[] = {VORNIDE_GDI_FUNCTIONS(VORNIDE_FORMER_ENTRY)};
#undef VORNIDE_FORMER_ENTRY
    for (std::size_t i = 0; i < GdiFunctionCount; ++i) {
        // A tool that hooked the entry before us may have unhooked and been freed since: its address leads nowhere.
        HMODULE module = nullptr;
        const bool formerLoaded =
            jumps[i].former != 0 &&
            GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               reinterpret_cast<LPCWSTR>(jumps[i].former), &module);
        const std::uintptr_t target = formerLoaded ? jumps[i].former : jumps[i].real;
        if (target != 0) LeadImportJump(i, target);
    }
}
