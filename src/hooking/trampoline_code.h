#pragma once
// Moving a function's first instructions into a trampoline: decoding, relocation of relative
// branches, and the checks that refuse code that cannot be moved safely. Pure computation over a
// copy of the bytes; nothing here touches the process's memory.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace hooking {

// The patch: a jmp rel32.
inline constexpr std::uint8_t kJmpRel32 = 0xE9;
inline constexpr std::size_t kJumpSize = 5;
// Bytes after the moved instructions that are searched for branches back into them.
inline constexpr std::size_t kBranchScanWindow = 256;
// At most five moved instructions (each widened to at most 15 bytes) and the jump back.
inline constexpr std::size_t kMaxTrampolineSize = 5 * 15 + kJumpSize;

// Writes the kJumpSize bytes of a jmp rel32 placed at `from` that leads to `to`.
void EncodeJump(std::uint8_t* out, std::uint32_t from, std::uint32_t to);

enum class MoveError : std::uint8_t {
    None,
    Undecodable,      // an instruction under the patch is unknown, invalid or cut off
    EndsInsidePatch,  // a ret, jmp, int3, ... ends the function within the patch
    BranchIntoPatch,  // a branch lands inside the bytes the jump overwrites
    Unmovable,        // a relative instruction without a 32-bit form (rel16, xbegin)
};

struct MovedCode {
    MoveError error = MoveError::None;
    std::size_t covered = 0;  // bytes of whole instructions under the patch
    std::size_t size = 0;     // bytes of trampoline code
    std::array<std::uint8_t, kMaxTrampolineSize> code{};
};

// Decodes the instructions at `address` (whose bytes start `bytes`) until at least kJumpSize bytes
// are covered and writes the trampoline that runs them at `trampoline` and jumps back to
// address + covered. `bytes` should extend past the moved instructions as far as is readable, up
// to kBranchScanWindow more: those bytes are searched for branches into the moved ones.
//
// Relative jumps, calls and conditional jumps are re-targeted, short forms widened to rel32;
// jecxz/loop become a short branch over a rel32 jump. A call pushes the original return address
// and jumps, so that the callee returns to the function's own code after the patch.
MovedCode MoveInstructions(std::span<const std::uint8_t> bytes, std::uint32_t address, std::uint32_t trampoline);

}  // namespace hooking
