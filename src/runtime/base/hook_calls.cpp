#include "runtime/base/hook_calls.h"

#include <windows.h>

#include <cstring>
#include <new>

#include "hooking/thread_positions.h"
#include "hooking/trampoline_memory.h"
#include "runtime/base/module_handle.h"

// The gate through which a call made with CallThatMayWait goes out and comes back, called as
// R __stdcall gate(HookFrame* frame, function, the function's arguments...). It keeps the library's return
// address and ebx in the frame and the frame in ebx, which the function keeps; the call is not in flight while
// it is out. Back, it counts the call again before it looks at the flag, and unload sets the flag before it
// looks at the count: either unload sees the call in flight and waits for it, or the call sees the flag. With
// the flag set, the game's call ends here: its registers and stack as its stub found them, and its result.
// Position-independent: attach copies it into memory that outlives the library.
asm(".text\n"
    ".p2align 4\n"
    ".globl _HookGateCode\n"
    "_HookGateCode:\n"
    "    movl 4(%esp), %eax\n"   // the frame
    "    popl (%eax)\n"          // libraryReturn
    "    movl %ebx, 4(%eax)\n"   // libraryEbx
    "    movl %eax, %ebx\n"
    "    addl $4, %esp\n"
    "    popl %eax\n"            // the function; its arguments are now on top
    "    movl 16(%ebx), %ecx\n"  // the shelter
    "    lock decl (%ecx)\n"
    "    call *%eax\n"
    "    movl 16(%ebx), %ecx\n"
    "    lock incl (%ecx)\n"
    "    cmpl $0, 4(%ecx)\n"     // libraryGone
    "    jne 1f\n"
    "    movl (%ebx), %ecx\n"
    "    movl 4(%ebx), %ebx\n"
    "    jmp *%ecx\n"
    "1:  lock decl (%ecx)\n"
    "    cmpl $0, 12(%ebx)\n"    // hasResultIfGone
    "    je 2f\n"
    "    movl 8(%ebx), %eax\n"
    "2:  movl 20(%ebx), %edx\n"  // argumentBytes
    "    movl 24(%ebx), %edi\n"
    "    movl 28(%ebx), %esi\n"
    "    movl 36(%ebx), %ebp\n"
    "    leal 40(%ebx), %ecx\n"  // the game's return address
    "    movl 32(%ebx), %ebx\n"
    "    movl %ecx, %esp\n"
    "    popl %ecx\n"
    "    addl %edx, %esp\n"
    "    jmp *%ecx\n"
    ".globl _HookGateCodeEnd\n"
    "_HookGateCodeEnd:\n");

extern "C" void HookGateCodeEnd();

namespace {

HookShelter LibraryShelter{{0}, {0}, &HookGateCode, {}};

std::size_t GateSize() {
    return reinterpret_cast<std::uintptr_t>(&HookGateCodeEnd) - reinterpret_cast<std::uintptr_t>(&HookGateCode);
}

// An import jump: jmp dword ptr [its target], padded to eight bytes with int3.
constexpr std::size_t ImportJumpSize = 8;

// Where the import jumps start in the gate's page: after the gate, on a boundary of their own size.
std::size_t ImportJumpsOffset() {
    return (GateSize() + ImportJumpSize - 1) / ImportJumpSize * ImportJumpSize;
}

// The first import jump of a shelter; 0 for the library's own, which has none.
std::uintptr_t ImportJumpsOf(const HookShelter& shelter) {
    return shelter.gate == &HookGateCode ? 0 : reinterpret_cast<std::uintptr_t>(shelter.gate) + ImportJumpsOffset();
}

void WriteImportJump(std::uint8_t* code, const std::atomic<std::uintptr_t>& target) {
    const auto address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&target));
    code[0] = 0xFF;
    code[1] = 0x25;
    std::memcpy(code + 2, &address, sizeof address);
    code[6] = 0xCC;
    code[7] = 0xCC;
}

}  // namespace

HookShelter* HookCallShelter = &LibraryShelter;

bool PlaceHookShelter() noexcept {
    // A page for the count and the flag, written by every hook call, and one for the gate's code.
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const std::size_t page = system.dwPageSize;
    const std::size_t codeSize = ImportJumpsOffset() + ImportJumpCount * ImportJumpSize;
    if (codeSize > page || sizeof(HookShelter) > page) {
        return false;
    }
    auto* memory = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (memory == nullptr) {
        return false;
    }
    std::uint8_t* const code = memory + page;
    auto* shelter = new (memory) HookShelter{{0}, {0}, reinterpret_cast<void (*)()>(code), {}};
    std::memcpy(code, reinterpret_cast<const void*>(&HookGateCode), GateSize());
    for (std::size_t i = 0; i < ImportJumpCount; ++i) {
        WriteImportJump(code + ImportJumpsOffset() + i * ImportJumpSize, shelter->importTargets[i]);
    }
    DWORD former = 0;
    if (!VirtualProtect(code, page, PAGE_EXECUTE_READ, &former)) {
        VirtualFree(memory, 0, MEM_RELEASE);
        return false;
    }
    FlushInstructionCache(GetCurrentProcess(), code, codeSize);
    HookCallShelter = shelter;
    return true;
}

std::uintptr_t ImportJumpTo(std::size_t index, std::uintptr_t hook) noexcept {
    HookShelter* const shelter = HookCallShelter;
    const std::uintptr_t jumps = ImportJumpsOf(*shelter);
    if (jumps == 0 || index >= ImportJumpCount) {
        return hook;
    }
    shelter->importTargets[index].store(hook);
    return jumps + index * ImportJumpSize;
}

void LeadImportJump(std::size_t index, std::uintptr_t real) noexcept {
    HookShelter* const shelter = HookCallShelter;
    if (ImportJumpsOf(*shelter) != 0 && index < ImportJumpCount) {
        shelter->importTargets[index].store(real);
    }
}

void MarkLibraryGone() noexcept {
    HookCallShelter->libraryGone.exchange(1);
}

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
// have counted itself yet, one that has just passed a call on is still between its count and the real
// function (the jump out of a stub, a moved prologue in a trampoline), and one in the gate is between its
// count and the platform call, which may start in a retired trampoline. Each is a few instructions from
// done, but it may have been preempted right there. True once no other thread is on the library's code, the
// gate or a retired trampoline. A thread waiting inside a platform call is on none of them.
bool NoThreadOnTheWayInOrOut() {
    const auto positions = hooking::OtherThreadPositions();
    if (!positions) {
        Sleep(GraceMilliseconds);
        return true;
    }
    const ImageRange library = LibraryImage();
    const ImageRange gate{reinterpret_cast<std::uintptr_t>(HookCallShelter->gate), GateSize()};
    for (const std::uintptr_t position : *positions) {
        if (library.contains(position) || gate.contains(position) || hooking::IsInRetiredTrampoline(position)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool WaitForHookCalls(unsigned long timeoutMilliseconds) noexcept {
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        if (HookCallShelter->inFlight.load() == 0) {
            bool clear = false;
            try {
                clear = NoThreadOnTheWayInOrOut();
            } catch (...) {
            }
            if (clear && HookCallShelter->inFlight.load() == 0) {
                return true;
            }
        }
        if (GetTickCount64() - start >= timeoutMilliseconds) {
            return false;
        }
        Sleep(1);
    }
}
