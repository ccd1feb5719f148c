#pragma once
// Threads inside a hook callback. Unload removes every hook first, so no new call can enter, then lets
// the calls already inside leave before the library's code and data go away.
#include <atomic>

extern std::atomic<long> ActiveHookCalls;

// Held for the whole of a hook callback; nests (an ANSI text hook calls its wide sibling).
struct HookCall {
    HookCall() noexcept { ActiveHookCalls.fetch_add(1, std::memory_order_acq_rel); }
    ~HookCall() { ActiveHookCalls.fetch_sub(1, std::memory_order_acq_rel); }
    HookCall(const HookCall&) = delete;
    HookCall& operator=(const HookCall&) = delete;
};

// Waits until no thread is inside a hook callback, or until timeoutMilliseconds have passed (a thread
// inside a hook may itself be waiting for the lock that unload holds). True when none is left.
bool WaitForHookCalls(unsigned long timeoutMilliseconds) noexcept;
