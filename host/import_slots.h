#pragma once
// Where this program's import table binds the gdi32 functions: the stand-in game and the tests watch
// the patch hook those entries and give them back.
#include <windows.h>

#include <cstring>

// The import entry of this executable that gdi32's `name` is bound to, or null when the executable
// does not import that name from gdi32.
inline void** GdiImportSlot(const char* name) {
    const auto base = reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr));
    const auto at = [base](DWORD rva) { return base + rva; };
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(at(static_cast<DWORD>(
        reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew)));
    const DWORD imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
    if (imports == 0) return nullptr;
    for (auto* library = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(at(imports)); library->Name != 0;
         ++library) {
        if (lstrcmpiA(reinterpret_cast<const char*>(at(library->Name)), "gdi32.dll") != 0) continue;
        const DWORD lookup = library->OriginalFirstThunk != 0 ? library->OriginalFirstThunk : library->FirstThunk;
        auto* wanted = reinterpret_cast<const IMAGE_THUNK_DATA32*>(at(lookup));
        auto* bound = reinterpret_cast<IMAGE_THUNK_DATA32*>(const_cast<BYTE*>(at(library->FirstThunk)));
        for (; wanted->u1.AddressOfData != 0; ++wanted, ++bound) {
            if (IMAGE_SNAP_BY_ORDINAL32(wanted->u1.Ordinal)) continue;
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(at(wanted->u1.AddressOfData));
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), name) == 0) {
                return reinterpret_cast<void**>(&bound->u1.Function);
            }
        }
    }
    return nullptr;
}

// What gdi32 itself exports under `name`.
inline void* GdiExport(const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"gdi32.dll"), name));
}
