// A library with an import of its own, for import-table hooks in a module other than the program.
#include <windows.h>

extern "C" __declspec(dllexport) HGDIOBJ ModuleStockObject(int which) { return GetStockObject(which); }
