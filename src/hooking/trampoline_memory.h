#pragma once
// Executable memory for the trampolines of moved-prologue detours: fixed-size slots packed into shared
// 64 KiB blocks (a block is the smallest unit the system reserves), rather than a reservation each.
//
// A slot goes through three states. Used: its detour is installed. Retired: its detour was removed, so no
// new call enters it, but a thread that had already started through it may still be running its few
// instructions. Free again only when ReleaseRetiredTrampolines is called by someone who knows that no
// thread can still be inside a retired slot (for the library: once its calls in flight have left). Retired
// slots that are never released, and their blocks, stay mapped for good: a thread stalled inside one must
// find the code it was running.
#include <cstddef>
#include <cstdint>

namespace hooking {

inline constexpr std::size_t kTrampolineSlotSize = 128;

// A slot for one trampoline, committed and executable but not writable (write it through the hooking
// layer's code writes); 0 when no memory can be had.
std::uintptr_t AllocateTrampolineSlot() noexcept;

// Gives back a slot that was never published: no thread can have entered it.
void FreeTrampolineSlot(std::uintptr_t slot) noexcept;

// Marks the slot of a removed detour: it is neither reused nor released until ReleaseRetiredTrampolines.
void RetireTrampolineSlot(std::uintptr_t slot) noexcept;

// Whether `address` lies in a retired slot: a thread running there is one that the release must wait for.
bool IsInRetiredTrampoline(std::uintptr_t address) noexcept;

// Frees every retired slot, and releases each block left with no slot in use. Call only when no thread can
// be running inside a retired slot. Returns how many slots were freed.
std::size_t ReleaseRetiredTrampolines() noexcept;

}  // namespace hooking
