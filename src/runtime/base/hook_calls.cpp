#include "runtime/base/hook_calls.h"

#include <windows.h>

#include "hooking/thread_positions.h"
#include "hooking/trampoline_memory.h"
#include "runtime/base/module_handle.h"

std::atomic<long> ActiveHookCalls{0};

namespace {

// Where the threads could not be looked at, a thread that is a few instructions from done is given this
// long to finish them.
constexpr DWORD GraceMilliseconds = 20;

// Where this library's image lies: [first, first + size).
struct ImageRange {
    std::uintptr_t first = 0;
    std::uintptr_t size = 0;
    bool contains(std::uintptr_t address) const { return address - first < size; }
};

ImageRange LibraryImage() {
    const auto base = reinterpret_cast<std::uintptr_t>(ModuleHandle);
    if (base == 0) {
        return {};
    }
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + static_cast<std::uintptr_t>(dos->e_lfanew));
    return {base, nt->OptionalHeader.SizeOfImage};
}

// The count does not cover every instruction of a hook call: a thread that has taken a hook's jump may not
// have counted itself yet, and one that has just passed a call on is still between its count and the real
// function (the jump out of a stub, a moved prologue in a trampoline). Each is a few instructions from
// done, but it may have been preempted right there. True once no other thread is on the library's code or
// in a retired trampoline.
bool NoThreadOnTheWayInOrOut() {
    const auto positions = hooking::OtherThreadPositions();
    if (!positions) {
        Sleep(GraceMilliseconds);
        return true;
    }
    const ImageRange library = LibraryImage();
    for (const std::uintptr_t position : *positions) {
        if (library.contains(position) || hooking::IsInRetiredTrampoline(position)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool WaitForHookCalls(unsigned long timeoutMilliseconds) noexcept {
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        if (ActiveHookCalls.load(std::memory_order_acquire) == 0) {
            bool clear = false;
            try {
                clear = NoThreadOnTheWayInOrOut();
            } catch (...) {
            }
            if (clear && ActiveHookCalls.load(std::memory_order_acquire) == 0) {
                return true;
            }
        }
        if (GetTickCount64() - start >= timeoutMilliseconds) {
            return false;
        }
        Sleep(1);
    }
}
