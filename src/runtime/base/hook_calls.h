#pragma once
// Threads inside a hook callback. Unload removes every hook first, so no new call can enter, then lets
// the calls already inside leave before the library's code and data go away.
//
// A call that a hook passes on must not keep the library's code on its stack while the real function
// runs, however long that function blocks (a read on an empty pipe, a window title set on a busy
// window): the library may be freed meanwhile. Such hooks are pass-on hooks (VORNIDE_PASS_ON_HOOK): a
// small stub counts the call, asks a decision function with the caller's arguments, and either returns
// the decision's result or jumps to the real function, which then returns straight to the caller. Only
// the decision is counted as in flight.
#include <atomic>
#include <cstdint>
#include <type_traits>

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

// What a pass-on hook's decision function returns to its stub: the call is passed on to `function` (the
// real function, through its trampoline while the detour is installed), or it is served with `result`.
using HookDecision = std::uint64_t;

template <typename F>
inline HookDecision PassOnTo(F* function) noexcept {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(function));
}

template <typename T>
inline HookDecision ServedWith(T result) noexcept {
    std::uint32_t bits;
    if constexpr (std::is_pointer_v<T>) {
        bits = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(result));
    } else {
        bits = static_cast<std::uint32_t>(result);
    }
    return static_cast<HookDecision>(bits) << 32;
}

// Defines the stdcall function `hook`, whose arguments take `bytes` bytes (4 for each), as a stub over the
// decision function `decide`: an extern "C" WINAPI function with the same parameters that returns a
// HookDecision (in edx:eax). Both must be declared extern "C" with those parameters, so that their decorated
// names (_Name@bytes) tie stub, decision and declaration together: a size that does not match does not link.
//
// The stub holds the in-flight count from its first instruction until the instruction before it leaves:
// it pushes the arguments again (each push from the same offset takes the argument before the last one
// pushed), asks the decision, then jumps to the real function or returns with the served result.
#define VORNIDE_PASS_ON_HOOK(hook, decide, bytes)                    \
    static_assert(sizeof(void*) == 4, "pass-on hooks are 32-bit x86 stubs"); \
    asm(".text\n"                                                    \
        ".p2align 4\n"                                               \
        ".globl _" #hook "@" #bytes "\n"                             \
        "_" #hook "@" #bytes ":\n"                                   \
        "    lock incl _ActiveHookCalls\n"                           \
        "    .rept " #bytes " / 4\n"                                 \
        "    pushl " #bytes "(%esp)\n"                               \
        "    .endr\n"                                                \
        "    call _" #decide "@" #bytes "\n"                         \
        "    testl %eax, %eax\n"                                     \
        "    jz 1f\n"                                                \
        "    lock decl _ActiveHookCalls\n"                           \
        "    jmp *%eax\n"                                            \
        "1:  movl %edx, %eax\n"                                      \
        "    lock decl _ActiveHookCalls\n"                           \
        "    ret $" #bytes "\n")
