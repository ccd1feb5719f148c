/*
 * Hands out 128-byte executable slots from up to 32 blocks of 64 KiB, with one exclusive lock
 * guarding all the bookkeeping. Each block's used and retired bitsets hold a slot's state.
 * Allocation fills blocks already reserved before it reserves a new one. FreeTrampolineSlot gives
 * a slot back at once, while RetireTrampolineSlot parks it until ReleaseRetiredTrampolines clears
 * every retired bit together. A block goes back to the system only when neither bitset has a bit
 * set.
 */
#include "hooking/trampoline_memory.h"

#include <windows.h>

#include <array>
#include <bitset>

namespace hooking {
namespace {

constexpr std::size_t kBlockSize = 0x10000;
// 0x10000 / 128 gives 512 slots per block.
constexpr std::size_t kSlotsPerBlock = kBlockSize / kTrampolineSlotSize;
// 16,384 trampolines in all: far more than a process hooks, and the bookkeeping stays static.
constexpr std::size_t kMaxBlocks = 32;

struct Block {
    std::uintptr_t base = 0;  // 0: not reserved
    // A slot can be taken only while both its bits are clear; the functions here clear used
    // whenever they set retired.
    std::bitset<kSlotsPerBlock> used;
    std::bitset<kSlotsPerBlock> retired;
};

SRWLOCK SlotLock = SRWLOCK_INIT;
std::array<Block, kMaxBlocks> Blocks;

class SlotLockScope {
public:
    SlotLockScope() noexcept { AcquireSRWLockExclusive(&SlotLock); }
    ~SlotLockScope() { ReleaseSRWLockExclusive(&SlotLock); }
    SlotLockScope(const SlotLockScope&) = delete;
    SlotLockScope& operator=(const SlotLockScope&) = delete;
};

// The block holding `slot`, and the slot's number in it; null when no block holds it.
Block* BlockOf(std::uintptr_t slot, std::size_t& index) {
    for (Block& block : Blocks) {
        // The remainder test ignores addresses inside a block that are not a slot's start: base +
        // 0x90 leaves 16 and is not found, while base + 0x180 gives index 3.
        if (block.base != 0 && slot >= block.base && slot < block.base + kBlockSize &&
            (slot - block.base) % kTrampolineSlotSize == 0) {
            index = (slot - block.base) / kTrampolineSlotSize;
            return &block;
        }
    }
    return nullptr;
}

std::uintptr_t TakeSlot(Block& block) {
    // First fit; 0 when all 512 slots are used or retired.
    for (std::size_t i = 0; i < kSlotsPerBlock; ++i) {
        if (!block.used[i] && !block.retired[i]) {
            block.used[i] = true;
            return block.base + i * kTrampolineSlotSize;
        }
    }
    return 0;
}

void ReleaseBlockIfEmpty(Block& block) {
    // A block with a retired slot stays mapped, so a thread still inside that slot finds its code.
    if (block.base != 0 && block.used.none() && block.retired.none()) {
        VirtualFree(reinterpret_cast<void*>(block.base), 0, MEM_RELEASE);
        block.base = 0;
    }
}

}  // namespace

std::uintptr_t AllocateTrampolineSlot() noexcept {
    SlotLockScope lock;
    // The first pass reuses room in reserved blocks, so a new block is reserved only when every
    // reserved one is full.
    for (Block& block : Blocks) {
        if (block.base != 0) {
            if (const std::uintptr_t slot = TakeSlot(block)) {
                return slot;
            }
        }
    }
    for (Block& block : Blocks) {
        if (block.base == 0) {
            // A fresh block has clear bits, so the TakeSlot below returns its base.
            void* memory = VirtualAlloc(nullptr, kBlockSize, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READ);
            // The block stays unreserved, so a later call can try again.
            if (memory == nullptr) {
                return 0;
            }
            block.base = reinterpret_cast<std::uintptr_t>(memory);
            return TakeSlot(block);
        }
    }
    return 0;
}

void FreeTrampolineSlot(std::uintptr_t slot) noexcept {
    SlotLockScope lock;
    std::size_t index = 0;
    if (Block* block = BlockOf(slot, index)) {
        block->used[index] = false;
        ReleaseBlockIfEmpty(*block);
    }
}

void RetireTrampolineSlot(std::uintptr_t slot) noexcept {
    SlotLockScope lock;
    std::size_t index = 0;
    if (Block* block = BlockOf(slot, index)) {
        block->used[index] = false;
        block->retired[index] = true;
    }
}

bool IsInRetiredTrampoline(std::uintptr_t address) noexcept {
    SlotLockScope lock;
    for (const Block& block : Blocks) {
        // Unlike BlockOf, any address within a slot counts: base + 0x1A5 falls in slot 3.
        if (block.base != 0 && address >= block.base && address < block.base + kBlockSize &&
            block.retired[(address - block.base) / kTrampolineSlotSize]) {
            return true;
        }
    }
    return false;
}

std::size_t ReleaseRetiredTrampolines() noexcept {
    SlotLockScope lock;
    std::size_t released = 0;
    for (Block& block : Blocks) {
        // Counted before the reset; cleared slots become free.
        released += block.retired.count();
        block.retired.reset();
        ReleaseBlockIfEmpty(block);
    }
    return released;
}

}  // namespace hooking
