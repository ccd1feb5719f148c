#include "runtime/base/hook_calls.h"

#include <windows.h>

std::atomic<long> ActiveHookCalls{0};

bool WaitForHookCalls(unsigned long timeoutMilliseconds) noexcept {
    const ULONGLONG start = GetTickCount64();
    while (ActiveHookCalls.load(std::memory_order_acquire) != 0) {
        if (GetTickCount64() - start >= timeoutMilliseconds) return false;
        Sleep(1);
    }
    // A thread that had jumped into a callback just before its hook went away may not have counted
    // itself yet; it is a few instructions from doing so.
    Sleep(5);
    return ActiveHookCalls.load(std::memory_order_acquire) == 0;
}
