// The package reader's entry points as the library entry calls them: the library's own file and
// the game folder are taken from Windows here, the reading itself is portable.
#include "package/package_windows.h"

#include <windows.h>
#include <shlwapi.h>

#include <string>

#include "package/package_reader.h"
#include "package/virtual_files.h"
#include "runtime/base/module_handle.h"

namespace {

// The full path of a module, or an empty string when it cannot be had whole.
std::wstring ModulePath(HMODULE module) {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return {};
    }
    return std::wstring(path, length);
}

}  // namespace

void LoadPackages() {
    try {
        const std::wstring libraryPath = ModulePath(ModuleHandle);
        wchar_t gameDirectory[MAX_PATH] = {};
        const std::wstring executablePath = ModulePath(nullptr);
        if (!executablePath.empty()) {
            executablePath.copy(gameDirectory, executablePath.size());
            PathRemoveFileSpecW(gameDirectory);
        }
        LoadPackagesFrom(libraryPath, gameDirectory);
    } catch (...) {
        // Runs inside process attach: whatever could not be loaded is simply not packaged.
    }
}

void ShutdownPackages() {
    ShutdownPackageReader(&EmptyVirtualHandles);
}
