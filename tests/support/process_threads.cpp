/*
 * Records, from a TLS callback that runs as each thread attaches, three things: the ids of the
 * first 256 threads, a count of threads whose start address lies in the program's own module, and
 * wait handles for threads started from modules in the program's folder. The exported functions
 * read this shared state. The waits poll it through Within. CompleteTheEndsOfEndedThreads starts
 * and joins throwaway threads. The snapshot functions list the process's thread ids through
 * Toolhelp.
 */
#include "support/process_threads.h"

#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>

namespace {

// Everything the callback keeps is kept without allocating: a test may be making allocations fail.
std::atomic<DWORD> AttachedIds[256];
// Counts every attach, even past the 256 slots; readers clamp it with std::min before indexing.
std::atomic<unsigned> AttachedCount{0};
std::atomic<long> ProgramThreads{0};
// Handles of the threads that libraries beside the program started; beyond these, one is not waited for.
std::atomic<HANDLE> LibraryThreads[4096];
// Counts every library thread, even past the array's size; ThreadsOfLibrariesHeld clamps it.
std::atomic<unsigned> LibraryThreadCount{0};

// Gives null when the address lies in no module. The reference count is left unchanged, so the
// handle needs no FreeLibrary.
HMODULE ModuleAt(std::uintptr_t address) {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(address), &module);
    return module;
}

// The length of the folder part of a module's path, with its last backslash; 0 when it cannot be had.
DWORD FolderOf(HMODULE module, wchar_t (&path)[MAX_PATH]) {
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    // A length of MAX_PATH means the path was cut, so it is treated as unknown rather than
    // compared.
    if (length == 0 || length >= MAX_PATH) return 0;
    for (DWORD i = length; i > 0; --i) {
        if (path[i - 1] == L'\\') return i;
    }
    return 0;
}

bool BesideTheProgram(HMODULE module) {
    wchar_t program[MAX_PATH];
    wchar_t library[MAX_PATH];
    const DWORD folder = FolderOf(nullptr, program);
    // Equal folder lengths are required first, so a module in a subfolder never matches. Then that
    // many units are compared ordinally, ignoring case.
    return folder != 0 && FolderOf(module, library) == folder &&
           CompareStringOrdinal(program, static_cast<int>(folder), library, static_cast<int>(folder), TRUE) ==
               CSTR_EQUAL;
}

void OnThreadAttach() {
    // fetch_add gives each concurrently attaching thread its own slot; ids past the array are
    // dropped, though the count still rises.
    const unsigned slot = AttachedCount.fetch_add(1);
    if (slot < std::size(AttachedIds)) AttachedIds[slot].store(GetCurrentThreadId());

    std::uintptr_t start = 0;
    // Asks for the Win32 start address, the function the thread was created to run, not the
    // thread's current position.
    NtQueryInformationThread(GetCurrentThread(), ThreadQuerySetWin32StartAddress, &start, sizeof start, nullptr);
    const HMODULE module = ModuleAt(start);
    // A thread whose start lies in no module stays recorded only in AttachedIds.
    if (module == nullptr) return;
    // Threads started in the executable are only counted. Threads started in a library of the
    // program's folder are kept for waiting. Threads started elsewhere, such as in system
    // libraries, are ignored.
    if (module == GetModuleHandleW(nullptr)) {
        ProgramThreads.fetch_add(1);
    } else if (BesideTheProgram(module)) {
        const unsigned at = LibraryThreadCount.fetch_add(1);
        // SYNCHRONIZE is all WaitForSingleObject needs. A failed OpenThread stores null, which the
        // wait skips.
        if (at < std::size(LibraryThreads)) LibraryThreads[at].store(OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId()));
    }
}

DWORD WINAPI DoNothing(void*) { return 0; }

void NTAPI OnThreadNotification(PVOID, DWORD reason, PVOID) {
    // The main thread reaches TLS callbacks with DLL_PROCESS_ATTACH, not DLL_THREAD_ATTACH, so its
    // id is never recorded here.
    if (reason == DLL_THREAD_ATTACH) OnThreadAttach();
}

}  // namespace

// The loader calls the program's TLS callbacks for every thread, once the thread runs Windows code.
extern "C" __attribute__((section(".CRT$XLB"), used)) const PIMAGE_TLS_CALLBACK VornideTestThreadNotification =
    OnThreadNotification;

long ProgramThreadsStarted() { return ProgramThreads.load(); }

bool WaitForProgramThreadsStarted(long count, DWORD timeoutMilliseconds) {
    // The comparison is strict: passing the count taken earlier waits for at least one new program
    // thread.
    return Within(timeoutMilliseconds, [count] { return ProgramThreads.load() > count; });
}

unsigned ThreadsOfLibrariesHeld() { return std::min<unsigned>(LibraryThreadCount.load(), std::size(LibraryThreads)); }

bool WaitForThreadsOfLibrariesToEnd(DWORD timeoutMilliseconds) {
    // The count is taken once, so a library thread that attaches after this call is not waited
    // for.
    const unsigned count = ThreadsOfLibrariesHeld();
    return Within(timeoutMilliseconds, [count] {
        for (unsigned i = 0; i < count; ++i) {
            const HANDLE thread = LibraryThreads[i].load();
            // A zero timeout probes without blocking. Only WAIT_TIMEOUT means still running; a
            // signalled handle or a failed wait counts as ended.
            if (thread != nullptr && WaitForSingleObject(thread, 0) == WAIT_TIMEOUT) return false;
        }
        return true;
    });
}

void CompleteTheEndsOfEndedThreads() {
    for (int i = 0; i < 2; ++i) {
        const HANDLE thread = CreateThread(nullptr, 0, DoNothing, nullptr, 0, nullptr);
        // If a thread cannot be created, the function returns early and the earlier ends may still
        // be incomplete.
        if (thread == nullptr) return;
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
}

std::vector<DWORD> ThreadIdsOfThisProcess() {
    std::vector<DWORD> ids;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        // The snapshot holds the threads of every process, so only this process's are kept.
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ids.push_back(entry.th32ThreadID);
    }
    CloseHandle(snapshot);
    return ids;
}

std::vector<DWORD> ThreadIdsNotIn(const std::vector<DWORD>& before) {
    std::vector<DWORD> ids = ThreadIdsOfThisProcess();
    std::erase_if(ids, [&](DWORD id) { return std::find(before.begin(), before.end(), id) != before.end(); });
    return ids;
}

bool ThreadHasAttached(DWORD id) {
    // Clamped so that ids recorded past the array's end are not read.
    const unsigned count = std::min<unsigned>(AttachedCount.load(), std::size(AttachedIds));
    for (unsigned i = 0; i < count; ++i) {
        if (AttachedIds[i].load() == id) return true;
    }
    return false;
}
