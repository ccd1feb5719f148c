#pragma once
// Threads inside the library's hooks, and how unload lets them go.
//
// Every hook is a small stub over a decision function (VORNIDE_HOOK). The stub counts the call as in flight,
// keeps the game's registers and stack as the call came in (its HookFrame), and asks the decision with the
// caller's arguments. The decision either serves the call with a result, or passes it on to the real function,
// which the stub then jumps to: the real function returns straight to the game, and no frame of the library
// stays below it however long it blocks (a read on an empty pipe, a title set on a busy window).
//
// A decision that must come back after a platform call that can wait (a window procedure, another thread's
// window, the loader lock that unload itself holds) makes that call with CallThatMayWait. It goes out and comes
// back through a gate in memory that the library never frees, and while it is out it is not counted as in
// flight, so unload does not wait for it. When it comes back, the gate goes on into the hook if the library is
// still there; if the library has gone, the gate finishes the game's call itself, from the frame, with the
// result that the hook would have returned.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

extern "C" void HookGateCode();

// How many import jumps a shelter holds (ImportJumpTo).
constexpr std::size_t ImportJumpCount = 16;

// What stays behind when the library is freed. The library's own serves until attach places one in memory of
// its own, a few pages per load that are never freed; without those, a call that waits is not safe across an
// unload, as a hook that calls a platform function is not.
struct HookShelter {
    std::atomic<long> inFlight;     // calls running the library's code; the stubs count them
    std::atomic<long> libraryGone;  // set once unload has removed the hooks, before it waits for the calls
    void (*gate)();                 // the gate's code; in a placed shelter the import jumps follow it
    std::atomic<std::uintptr_t> importTargets[ImportJumpCount];  // where each jump leads
};
static_assert(offsetof(HookShelter, inFlight) == 0 && offsetof(HookShelter, libraryGone) == 4,
              "the stubs and the gate reach the count and the flag at these offsets");

// The shelter of this load. Constant-initialised to the library's own; set once at attach, before any hook.
extern HookShelter* HookCallShelter;

// What a hook's stub keeps on the stack for one call. The gate fills the first two fields while a call is out,
// a decision the next two (SetResultIfGone), the stub the rest.
struct HookFrame {
    std::uint32_t libraryReturn;    // where a call that came back goes on in the library
    std::uint32_t libraryEbx;       // the library's ebx meanwhile
    std::uint32_t resultIfGone;     // the game's result if the library has gone when a call comes back...
    std::uint32_t hasResultIfGone;  // ...or, while 0, the result of the call that came back
    HookShelter* shelter;
    std::uint32_t argumentBytes;  // what the game's call pops
    std::uint32_t edi, esi, ebx, ebp;
    std::uint32_t gameReturn;  // the game's return address; its arguments follow
};
static_assert(sizeof(void*) == 4, "hook stubs and the gate are 32-bit x86 code");
static_assert(offsetof(HookFrame, resultIfGone) == 8 && offsetof(HookFrame, shelter) == 16 &&
                  offsetof(HookFrame, argumentBytes) == 20 && offsetof(HookFrame, edi) == 24 &&
                  offsetof(HookFrame, gameReturn) == 40 && sizeof(HookFrame) == 44,
              "the stubs and the gate lay the frame out so");

// Moves this load's count, flag and gate into memory that outlives the library. Call at attach, before any
// hook is installed. False when there is no memory for it: the library's own shelter then stays.
bool PlaceHookShelter() noexcept;

// The address that the game's import entry `index` gets for `hook`: a jump in the shelter's memory, which leads to
// the hook until unload leads it elsewhere (LeadImportJump). Compiled game code may read an import once and call
// it again later, after the library has gone; the jump is still there then. Without a placed shelter (before
// attach, and in tests that link the hooks directly) it is the hook itself.
std::uintptr_t ImportJumpTo(std::size_t index, std::uintptr_t hook) noexcept;

// Unload: import jump `index` leads to `real` (the entry's former value) from now on, whoever holds its address.
void LeadImportJump(std::size_t index, std::uintptr_t real) noexcept;

// Tells the gate that the library is going: a call that comes back from now on finishes the game's call in the
// gate. Call at unload once no hook is left for a new call to enter, before waiting for the calls in flight.
void MarkLibraryGone() noexcept;

// Waits until no thread is running the library's code for a hook call, or until timeoutMilliseconds have passed
// (a thread inside a hook may itself be waiting for the lock that unload holds). True when none is left.
bool WaitForHookCalls(unsigned long timeoutMilliseconds) noexcept;

// What a decision function returns to its stub: the call is passed on to `function` (the real function, through
// its trampoline while the detour is installed), or it is served with `result`.
using HookDecision = std::uint64_t;

template <typename T>
inline std::uint32_t HookBits(T value) noexcept {
    static_assert(sizeof(T) <= 4, "a hook's result fits a register");
    if constexpr (std::is_pointer_v<T>) {
        return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(value));
    } else {
        return static_cast<std::uint32_t>(value);
    }
}

template <typename F>
inline HookDecision PassOnTo(F* function) noexcept {
    return HookBits(function);
}

template <typename T>
inline HookDecision ServedWith(T result) noexcept {
    return static_cast<HookDecision>(HookBits(result)) << 32;
}

// What the game's call returns if the library has gone when a call made with CallThatMayWait comes back.
template <typename T>
inline void SetResultIfGone(HookFrame* frame, T result) noexcept {
    frame->resultIfGone = HookBits(result);
    frame->hasResultIfGone = 1;
}

// Calls a platform function that can wait, from a decision that must come back after it. If the library has
// gone by then, the game's call ends with the frame's result if gone, or else with this call's own result.
template <typename R, typename... P, typename... A>
inline R CallThatMayWait(HookFrame* frame, R(__stdcall* function)(P...), A&&... arguments) {
    static_assert(sizeof(R) <= 4 && ((sizeof(P) == 4) && ...), "the gate passes 32-bit values");
    using Gate = R(__stdcall*)(HookFrame*, R(__stdcall*)(P...), P...);
    return reinterpret_cast<Gate>(frame->shelter->gate)(frame, function, std::forward<A>(arguments)...);
}

// Defines the stdcall function `hook`, whose arguments take `bytes` bytes (4 for each), as a stub over the
// decision function `decide`: an extern "C" WINAPI function that takes the frame and then the hook's own
// parameters, and returns a HookDecision (in edx:eax). Both must be declared extern "C", so that their
// decorated names (_Name@bytes) tie stub, decision and declaration together: a size that does not match does
// not link.
//
// The stub counts the call from its first instruction until the instruction before it leaves. It builds the
// frame (the game's ebp, ebx, esi and edi, the argument size, the shelter), pushes the arguments again (each
// push from the same offset takes the argument before the last one pushed) and the frame's address, asks the
// decision, then jumps to the real function or returns with the served result.
#define VORNIDE_HOOK(hook, decide, bytes)                                      \
    asm(".text\n"                                                              \
        ".p2align 4\n"                                                         \
        ".globl _" #hook "@" #bytes "\n"                                       \
        "_" #hook "@" #bytes ":\n"                                             \
        "    movl _HookCallShelter, %eax\n"                                    \
        "    lock incl (%eax)\n"                                               \
        "    pushl %ebp\n"                                                     \
        "    pushl %ebx\n"                                                     \
        "    pushl %esi\n"                                                     \
        "    pushl %edi\n"                                                     \
        "    pushl $" #bytes "\n"                                              \
        "    pushl %eax\n"                                                     \
        "    pushl $0\n"                                                       \
        "    subl $12, %esp\n"                                                 \
        "    movl %esp, %eax\n"                                                \
        "    .rept " #bytes " / 4\n"                                           \
        "    pushl 40+" #bytes "(%esp)\n"                                      \
        "    .endr\n"                                                          \
        "    pushl %eax\n"                                                     \
        "    .altmacro\n"                                                      \
        "    .macro vornide_call_decision name, size\n"                        \
        "    call _&name&@&size\n"                                             \
        "    .endm\n"                                                          \
        "    vornide_call_decision " #decide ", %(" #bytes "+4)\n"             \
        "    .purgem vornide_call_decision\n"                                  \
        "    .noaltmacro\n"                                                    \
        "    movl 16(%esp), %ecx\n"                                            \
        "    addl $40, %esp\n"                                                 \
        "    testl %eax, %eax\n"                                               \
        "    jz 1f\n"                                                          \
        "    lock decl (%ecx)\n"                                               \
        "    jmp *%eax\n"                                                      \
        "1:  movl %edx, %eax\n"                                                \
        "    lock decl (%ecx)\n"                                               \
        "    ret $" #bytes "\n")
