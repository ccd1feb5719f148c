#include "text/gdi_installer.h"

#include <windows.h>

#include <exception>

#include "runtime/base/hook_lists.h"
#include "runtime/base/log.h"
#include "runtime/base/trampolines.h"
#include "text/char_map.h"
#include "text/font_hooks.h"
#include "text/gdi_pointers.h"
#include "text/text_hooks.h"

std::uint64_t IatOriginalCreateFontA = 0;
std::uint64_t IatOriginalCreateFontIndirectA = 0;
std::uint64_t IatOriginalCreateFontW = 0;
std::uint64_t IatOriginalCreateFontIndirectW = 0;
std::uint64_t IatOriginalDeleteObject = 0;
std::uint64_t IatOriginalSelectObject = 0;
std::uint64_t IatOriginalGetGlyphOutlineA = 0;
std::uint64_t IatOriginalGetGlyphOutlineW = 0;
std::uint64_t IatOriginalTextOutA = 0;
std::uint64_t IatOriginalTextOutW = 0;
std::uint64_t IatOriginalExtTextOutA = 0;
std::uint64_t IatOriginalExtTextOutW = 0;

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

struct GdiFunction {
    const char* name;
    bool exported;  // whether gdi32 has the function (its pointer is not null)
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
    // Every pointer is written before the first hook is installed, and never again.
    LookUp(gdi32, pfnCreateFontA, "CreateFontA");
    LookUp(gdi32, pfnCreateFontIndirectA, "CreateFontIndirectA");
    LookUp(gdi32, pfnCreateFontW, "CreateFontW");
    LookUp(gdi32, pfnCreateFontIndirectW, "CreateFontIndirectW");
    LookUp(gdi32, pfnDeleteObject, "DeleteObject");
    LookUp(gdi32, pfnSelectObject, "SelectObject");
    LookUp(gdi32, pfnGetGlyphOutlineA, "GetGlyphOutlineA");
    LookUp(gdi32, pfnGetGlyphOutlineW, "GetGlyphOutlineW");
    LookUp(gdi32, pfnTextOutA, "TextOutA");
    LookUp(gdi32, pfnTextOutW, "TextOutW");
    LookUp(gdi32, pfnExtTextOutA, "ExtTextOutA");
    LookUp(gdi32, pfnExtTextOutW, "ExtTextOutW");

    const std::wstring moduleName = GameModuleName();

    // Hooking order: DeleteObject, looked up fifth, is hooked last.
    const GdiFunction functions[] = {
        {"CreateFontA", pfnCreateFontA != nullptr, AddressOf(&HookCreateFontA), &IatOriginalCreateFontA},
        {"CreateFontIndirectA", pfnCreateFontIndirectA != nullptr, AddressOf(&HookCreateFontIndirectA),
         &IatOriginalCreateFontIndirectA},
        {"CreateFontW", pfnCreateFontW != nullptr, AddressOf(&HookCreateFontW), &IatOriginalCreateFontW},
        {"CreateFontIndirectW", pfnCreateFontIndirectW != nullptr, AddressOf(&HookCreateFontIndirectW),
         &IatOriginalCreateFontIndirectW},
        {"SelectObject", pfnSelectObject != nullptr, AddressOf(&HookSelectObject), &IatOriginalSelectObject},
        {"GetGlyphOutlineA", pfnGetGlyphOutlineA != nullptr, AddressOf(&HookGetGlyphOutlineA),
         &IatOriginalGetGlyphOutlineA},
        {"GetGlyphOutlineW", pfnGetGlyphOutlineW != nullptr, AddressOf(&HookGetGlyphOutlineW),
         &IatOriginalGetGlyphOutlineW},
        {"TextOutA", pfnTextOutA != nullptr, AddressOf(&HookTextOutA), &IatOriginalTextOutA},
        {"TextOutW", pfnTextOutW != nullptr, AddressOf(&HookTextOutW), &IatOriginalTextOutW},
        {"ExtTextOutA", pfnExtTextOutA != nullptr, AddressOf(&HookExtTextOutA), &IatOriginalExtTextOutA},
        {"ExtTextOutW", pfnExtTextOutW != nullptr, AddressOf(&HookExtTextOutW), &IatOriginalExtTextOutW},
        {"DeleteObject", pfnDeleteObject != nullptr, AddressOf(&HookDeleteObject), &IatOriginalDeleteObject},
    };

    std::unique_ptr<PLH::IatHook> hook;
    try {
        Log(L"Hooking functions in '{}' for module 'gdi32.dll'...", moduleName);
        for (const GdiFunction& f : functions) {
            const std::wstring name(f.name, f.name + std::char_traits<char>::length(f.name));
            if (!f.exported) {
                Log(L"-> Cannot hook {}: function not found in gdi32.dll.", name);
                continue;
            }
            hook = MakeGdiIatHook(f.name, f.callback, f.savedEntry, moduleName);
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
