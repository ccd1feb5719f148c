/*
 * A minimal entry that exports Quillmere and accepts every loader notification.
 */
#include <windows.h>

extern "C" __declspec(dllexport) void Quillmere() {}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
