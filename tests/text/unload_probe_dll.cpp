// A library holding the font and text hooks, for the unload test: it selects a remappable font and
// draws on the calling thread, so that thread has the hooks' thread-local state.
#include <windows.h>

#include "gdi_support.h"
#include "text/text_hooks.h"

extern "C" __declspec(dllexport) BOOL SelectAndDraw() {
    UseRealGdi();
    FillSomeCharMap();
    const HFONT font = MakeRuleFont();
    MemoryDc memory(64, 64);
    HookSelectObject(memory.dc, font);
    const BOOL drawn = RemapFontSelected && HookTextOutW(memory.dc, 0, 0, L"\u9019", 1);
    HookSelectObject(memory.dc, GetStockObject(SYSTEM_FONT));
    HookDeleteObject(font);
    return drawn;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}
