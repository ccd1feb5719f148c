// The library entry: loads the package and installs the file and title detours on the loading thread, then
// leaves the gdi32 import-table hooks to a start-up thread that runs alongside the game. Unload removes
// every hook in the reverse order and shuts the package reader down.
#include <windows.h>

#include "hooking/trampoline_memory.h"
#include "package/package_windows.h"
#include "package/virtual_files.h"
#include "runtime/base/hook_calls.h"
#include "runtime/base/hook_lists.h"
#include "runtime/base/log.h"
#include "runtime/base/module_handle.h"
#include "runtime/base/trampolines.h"
#include "text/gdi_installer.h"
#include "text/title_hooks.h"

extern "C" __declspec(dllexport) void Quillmere() {}

namespace {

// One detour; an exception while it is made or installed drops it like a detour that failed to install.
template <typename Target, typename Callback>
void TryInstallDetour(Target* target, Callback* callback, std::uint64_t* trampolineVariable, DetourList& list) noexcept {
    try {
        InstallDetour(AddressOf(target), AddressOf(callback), trampolineVariable, list);
    } catch (...) {
    }
}

DWORD WINAPI InitThreadProc(LPVOID) {
    try {
        InstallGdiHooks();
    } catch (...) {
        // Whatever the installer could not handle ends here; the game goes on with the hooks it has.
    }
    // The thread holds a reference to the library (taken at attach), so the library cannot be unmapped
    // while this code runs; dropping it and ending the thread are one step.
    FreeLibraryAndExitThread(ModuleHandle, 0);
}

void StartInitThread(HMODULE module) {
    HMODULE reference = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&InitThreadProc),
                            &reference)) {
        return;  // without a reference the thread could outlive the library: run without the GDI hooks
    }
    HANDLE thread = CreateThread(nullptr, 0, InitThreadProc, module, 0, nullptr);
    if (thread) {
        CloseHandle(thread);
    } else {
        FreeLibrary(reference);
    }
}

void Attach(HMODULE module) {
    ModuleHandle = module;
    DisableThreadLibraryCalls(module);
    PlaceHookShelter();
    try {
        LoadPackages();
    } catch (...) {
        // The reader handles its own failures; anything else leaves the game's own files in use.
    }
    TryInstallDetour(&CreateFileA, &HookCreateFileA, &pfnCreateFileA, FileDetours);
    TryInstallDetour(&SetFilePointer, &HookSetFilePointer, &pfnSetFilePointer, FileDetours);
    TryInstallDetour(&ReadFile, &HookReadFile, &pfnReadFile, FileDetours);
    TryInstallDetour(&CloseHandle, &HookCloseHandle, &pfnCloseHandle, FileDetours);
    TryInstallDetour(&SetWindowTextA, &HookSetWindowTextA, &pfnSetWindowTextA, TitleDetours);
    TryInstallDetour(&CreateWindowExA, &HookCreateWindowExA, &pfnCreateWindowExA, TitleDetours);
    StartInitThread(module);
}

void RemoveImportHooks() {
    for (auto& hook : GdiIatHooks) {
        if (hook) hook->unHook();
    }
    for (auto& hook : GdiIatHooks) hook.reset();
    GdiIatHooks.clear();
}

void Detach(bool libraryFreed) noexcept {
    if (libraryFreed) {
        Log(L"Shutting down and cleaning up...");
        LeadGdiImportJumpsBack();
        try {
            if (!GdiIatHooks.empty()) RemoveImportHooks();
        } catch (...) {
        }
        Log(L"All hooks removed.");
        if (LogStream.is_open()) LogStream.close();
    }
    try {
        RemoveDetours(TitleDetours);
        RemoveDetours(FileDetours);
    } catch (...) {
    }
    // No hook is left for a new call to enter. When the library is freed the game goes on, so the calls
    // still inside a callback finish before the package data and the library's code go away; a call that a
    // hook made to a platform function that waits is not among them, and finishes in the gate whenever it
    // comes back. Once none is left, no thread can be inside a removed detour's trampoline either, and their
    // memory goes too. If the wait runs out it stays: a thread stalled in there must find its code. When the
    // process ends its other threads are gone already, wherever they stopped.
    if (libraryFreed) {
        MarkLibraryGone();
        if (WaitForHookCalls(2000)) hooking::ReleaseRetiredTrampolines();
    }
    try {
        ShutdownPackages();
    } catch (...) {
    }
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            Attach(module);
            break;
        case DLL_PROCESS_DETACH:
            Detach(reserved == nullptr);
            break;
        default:
            break;
    }
    return TRUE;
}
