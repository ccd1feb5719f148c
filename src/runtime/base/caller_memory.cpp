#include "runtime/base/caller_memory.h"

#include <windows.h>

#include <cstdint>

extern "C" {
int GuardedCopy(void* destination, const void* source, std::size_t size);
void GuardedCopyFault();
void GuardedCopyMove();
EXCEPTION_DISPOSITION __cdecl GuardedCopyHandler(EXCEPTION_RECORD* record, void* registration, CONTEXT* context,
                                                 void* dispatcher);
}

// The copy runs under an exception registration of its own (the platform's structured exception handling;
// the compiler offers none): an access violation while it copies resumes at GuardedCopyFault with the stack as
// it was when the registration was made, and the copy answers 0.
asm(".text\n"
    ".globl _GuardedCopy\n"
    "_GuardedCopy:\n"
    "    pushl %ebp\n"
    "    movl %esp, %ebp\n"
    "    pushl %esi\n"
    "    pushl %edi\n"
    "    pushl $_GuardedCopyHandler\n"
    "    pushl %fs:0\n"
    "    movl %esp, %fs:0\n"
    "    movl 8(%ebp), %edi\n"
    "    movl 12(%ebp), %esi\n"
    "    movl 16(%ebp), %ecx\n"
    "    cld\n"
    ".globl _GuardedCopyMove\n"
    "_GuardedCopyMove:\n"
    "    rep movsb\n"
    "    movl $1, %eax\n"
    "1:  popl %fs:0\n"
    "    addl $4, %esp\n"
    "    popl %edi\n"
    "    popl %esi\n"
    "    popl %ebp\n"
    "    ret\n"
    ".globl _GuardedCopyFault\n"
    "_GuardedCopyFault:\n"
    "    xorl %eax, %eax\n"
    "    jmp 1b\n");

extern "C" EXCEPTION_DISPOSITION __cdecl GuardedCopyHandler(EXCEPTION_RECORD* record, void* registration,
                                                            CONTEXT* context, void*) {
    // Wine on qemu's user emulation reports a page fault as an illegal instruction; at the copy's own instruction it
    // can be nothing else.
    const bool fault = record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION ||
                       (record->ExceptionCode == EXCEPTION_ILLEGAL_INSTRUCTION &&
                        record->ExceptionAddress == reinterpret_cast<void*>(&GuardedCopyMove));
    if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0 || !fault) {
        return ExceptionContinueSearch;
    }
    // The registration record is where esp stood; ebp lies above it, past the saved edi and esi.
    const auto top = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(registration));
    context->Esp = top;
    context->Ebp = top + 16;
    context->Eip = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(&GuardedCopyFault));
    return ExceptionContinueExecution;
}

namespace {

constexpr DWORD ReadRights = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                             PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;

// Whether every page of [address, address + size) is committed with one of `rights` and without any of `refused`.
bool PagesAllow(const void* address, std::size_t size, DWORD rights, DWORD refused) noexcept {
    auto at = reinterpret_cast<std::uintptr_t>(address);
    const std::uintptr_t end = at + size;
    if (end < at) {
        return false;
    }
    while (at < end) {
        MEMORY_BASIC_INFORMATION region = {};
        if (VirtualQuery(reinterpret_cast<const void*>(at), &region, sizeof region) == 0 ||
            region.State != MEM_COMMIT || (region.Protect & rights) == 0 || (region.Protect & refused) != 0) {
            return false;
        }
        at = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
    }
    return true;
}

}  // namespace

bool CopyToCallerMemory(void* destination, const void* source, std::size_t size) noexcept {
    return GuardedCopy(destination, source, size) != 0;
}

bool CopyFromCallerMemory(void* destination, const void* source, std::size_t size) noexcept {
    return PagesAllow(source, size, ReadRights, PAGE_GUARD) && GuardedCopy(destination, source, size) != 0;
}
