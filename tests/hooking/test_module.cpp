// A library with imports of its own, for import-table hooks in a module other than the program. It is also
// copied without the lookup table of its gdi32 imports (hooking_test_module_no_lookup.dll).
#include <windows.h>

extern "C" void* ImportedGetStockObject asm("__imp__GetStockObject@4");
extern "C" void* ImportedGetObjectType asm("__imp__GetObjectType@4");

extern "C" __declspec(dllexport) HGDIOBJ ModuleStockObject(int which) { return GetStockObject(which); }
extern "C" __declspec(dllexport) DWORD ModuleObjectType(HGDIOBJ object) { return GetObjectType(object); }

// The import entries of GetStockObject and GetObjectType, for tests that change them behind a hook's back.
extern "C" __declspec(dllexport) void** ModuleImportEntry(const char* function) {
    return lstrcmpA(function, "GetStockObject") == 0 ? &ImportedGetStockObject : &ImportedGetObjectType;
}
