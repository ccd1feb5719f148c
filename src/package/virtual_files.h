#pragma once
// Virtual files: read-only opens of packaged paths served from memory, and the four file-function
// callbacks that stand in for CreateFileA, SetFilePointer, ReadFile and CloseHandle in the whole
// process. A call on anything but a virtual handle goes unchanged to the real function through its
// trampoline variable (pfnCreateFileA and its siblings).
#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "package/digest32.h"

// One open of a packaged entry: the decoded bytes, shared with EntryCache, and the read position,
// which may lie past the end after a seek.
struct VirtualFile {
    std::shared_ptr<std::vector<std::uint8_t>> data;
    std::uint32_t position = 0;
};

// Every open virtual file by its handle value. A handle value is a real kernel object handle
// (an unnamed event, protected from closing) reserved for the virtual file, so no handle that the
// system hands out can equal it while the file is open. Guarded by VirtualHandlesMutex, as is the
// position of every file in it.
extern std::map<HANDLE, std::unique_ptr<VirtualFile>> VirtualHandles;
extern std::mutex VirtualHandlesMutex;

// True while this thread is inside HookCreateFileA's own work: a nested CreateFileA goes straight
// to the real function.
extern thread_local bool InsideCreateFileHook;

// A new virtual file over the entry's bytes, or INVALID_HANDLE_VALUE when they cannot be had.
HANDLE OpenVirtualFile(const Digest32& key) noexcept;

// Destroys every virtual file still open and gives the spare handle values back to the system; the values
// of files still open stay reserved for the life of the process. Runs at unload, after the detours are gone
// (the package reader's shutdown calls it).
void EmptyVirtualHandles() noexcept;

// The hooks themselves. A call that a hook does not serve is passed on by a jump to the real function, which
// returns straight to the caller: no frame of the library stays below a call that blocks.
extern "C" {
HANDLE WINAPI HookCreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                              LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                              DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) noexcept;
DWORD WINAPI HookSetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                                DWORD dwMoveMethod) noexcept;
BOOL WINAPI HookReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                         LPOVERLAPPED lpOverlapped) noexcept;
BOOL WINAPI HookCloseHandle(HANDLE hObject) noexcept;
}
