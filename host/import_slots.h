#pragma once
// Where this program's import table binds the gdi32 functions: the stand-in game and the tests watch
// the patch hook those entries and give them back.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <vector>

// This executable's import descriptors for gdi32, in the order of its import table.
inline std::vector<const IMAGE_IMPORT_DESCRIPTOR*> GdiImportDescriptors() {
    const auto base = reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr));
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const DWORD imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
    std::vector<const IMAGE_IMPORT_DESCRIPTOR*> found;
    if (imports == 0) return found;
    for (auto* library = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports); library->Name != 0;
         ++library) {
        if (lstrcmpiA(reinterpret_cast<const char*>(base + library->Name), "gdi32.dll") == 0) found.push_back(library);
    }
    return found;
}

// What gdi32 itself exports under `name`.
inline void* GdiExport(const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"gdi32.dll"), name));
}

// The import entry of this executable that gdi32's `name` is bound to, or null when the executable
// does not import that name from gdi32. An entry of a descriptor without a lookup table is known only
// by the address it is bound to, so it is found only while it still holds gdi32's own.
inline void** GdiImportSlot(const char* name) {
    const auto base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
    for (const IMAGE_IMPORT_DESCRIPTOR* library : GdiImportDescriptors()) {
        auto* bound = reinterpret_cast<IMAGE_THUNK_DATA32*>(base + library->FirstThunk);
        if (library->OriginalFirstThunk == 0) {
            const auto address = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(GdiExport(name)));
            for (; bound->u1.Function != 0; ++bound) {
                if (address != 0 && bound->u1.Function == address) return reinterpret_cast<void**>(&bound->u1.Function);
            }
            continue;
        }
        auto* wanted = reinterpret_cast<const IMAGE_THUNK_DATA32*>(base + library->OriginalFirstThunk);
        for (; wanted->u1.AddressOfData != 0; ++wanted, ++bound) {
            if (IMAGE_SNAP_BY_ORDINAL32(wanted->u1.Ordinal)) continue;
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + wanted->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), name) == 0) {
                return reinterpret_cast<void**>(&bound->u1.Function);
            }
        }
    }
    return nullptr;
}

// Whether every gdi32 import descriptor of this executable has a lookup table naming its entries.
inline bool GdiImportsHaveLookupTables() {
    for (const IMAGE_IMPORT_DESCRIPTOR* library : GdiImportDescriptors()) {
        if (library->OriginalFirstThunk == 0) return false;
    }
    return true;
}
