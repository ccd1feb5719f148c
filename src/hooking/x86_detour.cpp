#include <windows.h>

#include <array>
#include <cstring>
#include <limits>

#include "hooking/hook_kit.h"
#include "hooking/trampoline_code.h"
#include "hooking/trampoline_memory.h"

namespace PLH {
namespace {

using hooking::EncodeJump;
using hooking::kJumpSize;

// jmp short $-5: from the function's first byte into the padding before it.
constexpr std::uint8_t kJumpIntoPadding[2] = {0xEB, 0xF9};
// jmp short $: holds a thread that arrives while the rest of a jump is being written.
constexpr std::uint8_t kSelfLoop[2] = {0xEB, 0xFE};
constexpr std::size_t kHotPatchSize = 2;
// A general patch goes in with one cmpxchg8b over the jump and the three bytes after it.
constexpr std::size_t kAtomicWrite = 8;

std::uintptr_t Address(std::uint64_t value) { return static_cast<std::uintptr_t>(value); }

bool IsMovEdiEdi(const std::uint8_t* bytes) { return (bytes[0] == 0x8B || bytes[0] == 0x89) && bytes[1] == 0xFF; }

bool IsPadding(const std::uint8_t* bytes) {
    for (std::uint8_t filler : {std::uint8_t{0xCC}, std::uint8_t{0x90}}) {
        bool all = true;
        for (std::size_t i = 0; i < kJumpSize; ++i) {
            all = all && bytes[i] == filler;
        }
        if (all) {
            return true;
        }
    }
    return false;
}

}  // namespace

x86Detour::x86Detour(std::uint64_t fnAddress, std::uint64_t fnCallback, std::uint64_t* userTrampVar) noexcept
    : Detour(fnAddress, fnCallback, userTrampVar) {}

x86Detour::~x86Detour() {
    // A patch that cannot be taken back (someone else has written over it) keeps its trampoline:
    // the code that now runs may still lead into it.
    if (m_hooked) {
        x86Detour::unHook();
    }
}

bool x86Detour::hook() {
    constexpr std::uint64_t kAddressLimit = std::numeric_limits<std::uintptr_t>::max();
    if (m_hooked || m_userTrampVar == nullptr || m_fnAddress == 0 || m_fnCallback == 0 ||
        m_fnAddress > kAddressLimit || m_fnCallback > kAddressLimit || !isExecutable(Address(m_fnAddress))) {
        return false;
    }
    return hookHotPatch() || hookRelocated();
}

void x86Detour::publishTrampoline(std::uint64_t address) noexcept {
    __atomic_store_n(m_userTrampVar, address, __ATOMIC_SEQ_CST);
}

// mov edi, edi after five bytes of int3 or nop padding (or of a jump that a former hot patch left
// leading back to the function's third byte): jump from the padding, switch with two bytes.
bool x86Detour::hookHotPatch() noexcept {
    const std::uintptr_t target = Address(m_fnAddress);
    if (target < kJumpSize) {
        return false;
    }
    const std::uintptr_t padding = target - kJumpSize;
    constexpr std::size_t kSpan = kJumpSize + kHotPatchSize;
    if (readableBytes(padding, kSpan) < kSpan || !isExecutable(padding) ||
        !withinCacheLine(target, kHotPatchSize) || !withinCacheLine(padding + 1, 4)) {
        return false;
    }
    std::uint8_t bytes[kSpan];
    std::memcpy(bytes, reinterpret_cast<const void*>(padding), kSpan);
    if (!IsMovEdiEdi(bytes + kJumpSize)) {
        return false;
    }
    std::uint8_t neutral[kJumpSize];
    EncodeJump(neutral, padding, target + kHotPatchSize);
    const bool formerJump = std::memcmp(bytes, neutral, kJumpSize) == 0;
    if (!formerJump && !IsPadding(bytes)) {
        return false;
    }

    std::uint8_t jump[kJumpSize];
    EncodeJump(jump, padding, Address(m_fnCallback));
    const std::uint64_t previous = *m_userTrampVar;
    publishTrampoline(target + kHotPatchSize);
    // Nothing runs the padding yet, except perhaps a thread still on its way through a former
    // jump, which must find either that jump's or this one's destination.
    const bool paddingWritten =
        formerJump ? swapBytes(padding + 1, bytes + 1, jump + 1, 4) : writeBytes(padding, jump, kJumpSize);
    if (!paddingWritten) {
        publishTrampoline(previous);
        return false;
    }
    if (!swapBytes(target, bytes + kJumpSize, kJumpIntoPadding, kHotPatchSize)) {
        if (formerJump) {
            swapBytes(padding + 1, jump + 1, bytes + 1, 4);
        } else {
            writeBytes(padding, bytes, kJumpSize);
        }
        publishTrampoline(previous);
        return false;
    }
    m_patch = Patch::HotPatch;
    std::memcpy(m_original, bytes + kJumpSize, kHotPatchSize);
    std::memcpy(m_jump, kJumpIntoPadding, kHotPatchSize);
    m_hooked = true;
    return true;
}

bool x86Detour::hookRelocated() noexcept {
    const std::uintptr_t target = Address(m_fnAddress);
    std::array<std::uint8_t, hooking::kMaxTrampolineSize + hooking::kBranchScanWindow> bytes;
    const std::size_t readable = readableBytes(target, bytes.size());
    std::memcpy(bytes.data(), reinterpret_cast<const void*>(target), readable);

    m_trampoline = hooking::AllocateTrampolineSlot();
    if (m_trampoline == 0) {
        return false;
    }
    const hooking::MovedCode moved =
        hooking::MoveInstructions(std::span(bytes.data(), readable), static_cast<std::uint32_t>(target),
                                  static_cast<std::uint32_t>(m_trampoline));
    // The slot's neighbours may be running: the write keeps the page executable throughout.
    if (moved.error != hooking::MoveError::None || moved.size > hooking::kTrampolineSlotSize ||
        !writeBytes(m_trampoline, moved.code.data(), moved.size)) {
        freeTrampoline();
        return false;
    }

    std::memcpy(m_original, bytes.data(), kJumpSize);
    EncodeJump(m_jump, target, Address(m_fnCallback));
    const std::uint64_t previous = *m_userTrampVar;
    publishTrampoline(m_trampoline);
    if (!writeJump(readable)) {
        publishTrampoline(previous);
        freeTrampoline();
        return false;
    }
    m_hooked = true;
    return true;
}

// Replaces the five original bytes at the target by the jump so that no thread entering the
// function sees a partial jump: one locked 8-byte compare-exchange where the eight bytes lie in one
// cache line; otherwise the first two bytes become a self-loop while the other three are written.
// `readable`: how many bytes from the target are readable (at least the moved instructions).
bool x86Detour::writeJump(std::size_t readable) noexcept {
    const std::uintptr_t target = Address(m_fnAddress);
    if (withinCacheLine(target, kAtomicWrite) && readable >= kAtomicWrite) {
        std::uint8_t seen[kAtomicWrite];
        std::memcpy(seen, reinterpret_cast<const void*>(target), kAtomicWrite);
        if (std::memcmp(seen, m_original, kJumpSize) != 0) {
            return false;
        }
        std::uint8_t desired[kAtomicWrite];
        std::memcpy(desired, seen, kAtomicWrite);
        std::memcpy(desired, m_jump, kJumpSize);
        if (!swapBytes(target, seen, desired, kAtomicWrite)) {
            return false;
        }
        m_patch = Patch::Atomic;
        return true;
    }
    if (std::memcmp(reinterpret_cast<const void*>(target), m_original, kJumpSize) != 0 ||
        !swapBytes(target, m_original, kSelfLoop, 2)) {
        return false;
    }
    if (!writeBytes(target + 2, m_jump + 2, kJumpSize - 2)) {
        swapBytes(target, kSelfLoop, m_original, 2);
        return false;
    }
    swapBytes(target, kSelfLoop, m_jump, 2);
    m_patch = Patch::TwoStep;
    return true;
}

bool x86Detour::unHook() {
    if (!m_hooked) {
        return false;
    }
    const std::uintptr_t target = Address(m_fnAddress);
    if (m_patch == Patch::HotPatch) {
        if (!swapBytes(target, m_jump, m_original, kHotPatchSize)) {
            return false;
        }
        // A thread that took the short jump just before the swap may not have reached the long one
        // yet: the padding keeps a jump, now leading to the function's own code after mov edi, edi.
        const std::uintptr_t padding = target - kJumpSize;
        std::uint8_t toCallback[kJumpSize];
        std::uint8_t toFunction[kJumpSize];
        EncodeJump(toCallback, padding, Address(m_fnCallback));
        EncodeJump(toFunction, padding, target + kHotPatchSize);
        swapBytes(padding + 1, toCallback + 1, toFunction + 1, 4);
    } else if (!restoreJump()) {
        return false;
    }
    publishTrampoline(0);
    // A thread that set off through the trampoline just before the jump went may still be inside it.
    if (m_trampoline != 0) {
        hooking::RetireTrampolineSlot(m_trampoline);
        m_trampoline = 0;
    }
    m_hooked = false;
    return true;
}

// Puts the original bytes back, the same way the jump went in, if the jump is still ours.
bool x86Detour::restoreJump() noexcept {
    const std::uintptr_t target = Address(m_fnAddress);
    const std::size_t span = m_patch == Patch::Atomic ? kAtomicWrite : kJumpSize;
    if (readableBytes(target, span) < span) {
        return false;
    }
    std::uint8_t seen[kAtomicWrite];
    std::memcpy(seen, reinterpret_cast<const void*>(target), span);
    if (std::memcmp(seen, m_jump, kJumpSize) != 0) {
        return false;
    }
    if (m_patch == Patch::Atomic) {
        std::uint8_t desired[kAtomicWrite];
        std::memcpy(desired, seen, kAtomicWrite);
        std::memcpy(desired, m_original, kJumpSize);
        return swapBytes(target, seen, desired, kAtomicWrite);
    }
    if (!swapBytes(target, m_jump, kSelfLoop, 2)) {
        return false;
    }
    if (!writeBytes(target + 2, m_original + 2, kJumpSize - 2)) {
        swapBytes(target, kSelfLoop, m_jump, 2);
        return false;
    }
    swapBytes(target, kSelfLoop, m_original, 2);
    return true;
}

// Only for a trampoline that was never reachable: the jump to the callback did not go in.
void x86Detour::freeTrampoline() noexcept {
    if (m_trampoline != 0) {
        hooking::FreeTrampolineSlot(m_trampoline);
        m_trampoline = 0;
    }
}

}  // namespace PLH
