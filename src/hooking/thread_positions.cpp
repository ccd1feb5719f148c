/*
 * Lists the instruction pointer of every other thread in this process by walking a Toolhelp thread
 * snapshot, skipping threads of other processes and the calling thread. Each remaining thread is
 * suspended just long enough to read its context. A thread that cannot be opened, suspended or
 * read is left out, while a failed snapshot or a failed allocation yields an empty optional rather
 * than a partial list.
 */
#include "hooking/thread_positions.h"

#include <windows.h>
#include <tlhelp32.h>

namespace hooking {
namespace {

// The thread's instruction pointer; empty when it cannot be suspended or read.
std::optional<std::uintptr_t> PositionOf(DWORD threadId) {
    const HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, threadId);
    if (thread == nullptr) {
        return std::nullopt;
    }
    std::optional<std::uintptr_t> position;
    // SuspendThread returns (DWORD)-1 on failure, and only a thread that was actually suspended is
    // resumed, so its suspend count ends where it started.
    if (SuspendThread(thread) != static_cast<DWORD>(-1)) {
        CONTEXT context = {};
        // CONTEXT_CONTROL is the smallest set of flags that includes Eip.
        context.ContextFlags = CONTEXT_CONTROL;
        if (GetThreadContext(thread, &context)) {
            position = context.Eip;
        }
        ResumeThread(thread);
    }
    CloseHandle(thread);
    return position;
}

}  // namespace

std::optional<std::vector<std::uintptr_t>> OtherThreadPositions() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    const DWORD process = GetCurrentProcessId();
    const DWORD self = GetCurrentThreadId();
    std::optional<std::vector<std::uintptr_t>> positions;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    try {
        positions.emplace();
        for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
            if (entry.th32OwnerProcessID != process || entry.th32ThreadID == self) {
                continue;
            }
            // PositionOf has already resumed the thread when push_back runs, so the vector never
            // grows while another thread is suspended.
            if (const auto position = PositionOf(entry.th32ThreadID)) {
                positions->push_back(*position);
            }
        }
    } catch (...) {
        positions.reset();  // out of memory: the list would be incomplete
    }
    CloseHandle(snapshot);
    return positions;
}

}  // namespace hooking
