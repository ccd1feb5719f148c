#include "hooking/trampoline_code.h"

#include <Zydis/Zydis.h>

#include <algorithm>

namespace hooking {
namespace {

constexpr std::uint8_t kJmpRel8 = 0xEB;
constexpr std::uint8_t kPushImm32 = 0x68;
constexpr std::uint8_t kTwoByteEscape = 0x0F;
constexpr std::uint8_t kJccRel32 = 0x80;  // 0F 80+cc
constexpr std::uint8_t kAddressSizePrefix = 0x67;
constexpr std::size_t kMaxMovedInstructions = 5;

struct Decoder {
    ZydisDecoder zydis{};
    Decoder() { ZydisDecoderInit(&zydis, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32); }

    bool decode(std::span<const std::uint8_t> bytes, std::size_t offset, ZydisDecodedInstruction& out) const {
        if (offset >= bytes.size()) {
            return false;
        }
        return ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&zydis, nullptr, bytes.data() + offset,
                                                          bytes.size() - offset, &out));
    }
};

bool EndsFunction(const ZydisDecodedInstruction& instruction) {
    switch (instruction.mnemonic) {
    case ZYDIS_MNEMONIC_RET:
    case ZYDIS_MNEMONIC_IRET:
    case ZYDIS_MNEMONIC_IRETD:
    case ZYDIS_MNEMONIC_IRETQ:
    case ZYDIS_MNEMONIC_JMP:
    case ZYDIS_MNEMONIC_INT3:
    case ZYDIS_MNEMONIC_UD0:
    case ZYDIS_MNEMONIC_UD1:
    case ZYDIS_MNEMONIC_UD2:
    case ZYDIS_MNEMONIC_HLT:
        return true;
    default:
        return false;
    }
}

bool IsRelative(const ZydisDecodedInstruction& instruction) {
    return (instruction.attributes & ZYDIS_ATTRIB_IS_RELATIVE) != 0;
}

// Where a relative branch at `at` leads; EIP wraps at 32 bits.
std::uint32_t Destination(const ZydisDecodedInstruction& instruction, std::uint32_t at) {
    return at + instruction.length + static_cast<std::uint32_t>(instruction.raw.imm[0].value.s);
}

// Whether `destination` lies inside the patched bytes, after their first byte. A branch to the
// first byte itself reaches the function through the patch, as a call would.
bool IntoPatch(std::uint32_t destination, std::uint32_t address, std::size_t covered) {
    const std::uint32_t offset = destination - address;
    return offset != 0 && offset < covered;
}

class Emitter {
public:
    Emitter(MovedCode& out, std::uint32_t base) : out_(out), base_(base) {}

    void byte(std::uint8_t value) {
        if (out_.size < out_.code.size()) {
            out_.code[out_.size] = value;
        }
        ++out_.size;
    }
    void bytes(const std::uint8_t* data, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            byte(data[i]);
        }
    }
    void u32(std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            byte(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    }
    // A rel32 field that ends the instruction being written.
    void rel32(std::uint32_t destination) {
        u32(destination - (base_ + static_cast<std::uint32_t>(out_.size) + 4));
    }
    void jump(std::uint32_t destination) {
        std::uint8_t encoded[kJumpSize];
        EncodeJump(encoded, base_ + static_cast<std::uint32_t>(out_.size), destination);
        bytes(encoded, kJumpSize);
    }
    bool overflowed() const { return out_.size > out_.code.size(); }

private:
    MovedCode& out_;
    std::uint32_t base_;
};

// Writes the relocated form of one relative instruction; false if it has none.
bool EmitRelative(Emitter& emit, const ZydisDecodedInstruction& instruction, std::uint32_t at,
                  std::uint32_t destination) {
    if (instruction.operand_width == 16) {
        return false;  // the branch would cut EIP to 16 bits
    }
    const std::uint8_t opcode = instruction.opcode;
    if (instruction.opcode_map == ZYDIS_OPCODE_MAP_0F) {
        if (opcode >= 0x80 && opcode <= 0x8F) {  // jcc rel32
            emit.byte(kTwoByteEscape);
            emit.byte(opcode);
            emit.rel32(destination);
            return true;
        }
        return false;
    }
    if (instruction.opcode_map != ZYDIS_OPCODE_MAP_DEFAULT) {
        return false;
    }
    if (opcode >= 0x70 && opcode <= 0x7F) {  // jcc rel8
        emit.byte(kTwoByteEscape);
        emit.byte(static_cast<std::uint8_t>(kJccRel32 | (opcode & 0x0F)));
        emit.rel32(destination);
        return true;
    }
    switch (opcode) {
    case 0xEB:  // jmp rel8
    case 0xE9:  // jmp rel32
        emit.jump(destination);
        return true;
    case 0xE8:  // call rel32: the callee returns to the original code after the call
        emit.byte(kPushImm32);
        emit.u32(at + instruction.length);
        emit.jump(destination);
        return true;
    case 0xE0:  // loopne
    case 0xE1:  // loope
    case 0xE2:  // loop
    case 0xE3:  // jecxz (jcxz with the address-size prefix)
        // Only a rel8 form exists: branch over a short jump to a long one.
        //   op +2 ; jmp short +5 ; jmp rel32 destination
        if (instruction.address_width == 16) {
            emit.byte(kAddressSizePrefix);
        }
        emit.byte(opcode);
        emit.byte(2);
        emit.byte(kJmpRel8);
        emit.byte(kJumpSize);
        emit.jump(destination);
        return true;
    default:
        return false;  // xbegin and the like
    }
}

MovedCode Fail(MoveError error) {
    MovedCode result;
    result.error = error;
    return result;
}

}  // namespace

void EncodeJump(std::uint8_t* out, std::uint32_t from, std::uint32_t to) {
    const std::uint32_t rel = to - (from + static_cast<std::uint32_t>(kJumpSize));
    out[0] = kJmpRel32;
    for (std::size_t i = 0; i < 4; ++i) {
        out[1 + i] = static_cast<std::uint8_t>(rel >> (8 * i));
    }
}

MovedCode MoveInstructions(std::span<const std::uint8_t> bytes, std::uint32_t address, std::uint32_t trampoline) {
    const Decoder decoder;
    std::array<ZydisDecodedInstruction, kMaxMovedInstructions> moved{};
    std::size_t count = 0;
    std::size_t covered = 0;
    while (covered < kJumpSize) {
        ZydisDecodedInstruction& instruction = moved[count++];
        if (!decoder.decode(bytes, covered, instruction)) {
            return Fail(MoveError::Undecodable);
        }
        covered += instruction.length;
        if (covered < kJumpSize && EndsFunction(instruction)) {
            return Fail(MoveError::EndsInsidePatch);
        }
    }

    MovedCode result;
    result.covered = covered;
    Emitter emit(result, trampoline);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const ZydisDecodedInstruction& instruction = moved[i];
        const std::uint32_t at = address + static_cast<std::uint32_t>(offset);
        if (!IsRelative(instruction)) {
            emit.bytes(bytes.data() + offset, instruction.length);
        } else {
            const std::uint32_t destination = Destination(instruction, at);
            if (IntoPatch(destination, address, covered)) {
                return Fail(MoveError::BranchIntoPatch);
            }
            if (!EmitRelative(emit, instruction, at, destination)) {
                return Fail(MoveError::Unmovable);
            }
        }
        offset += instruction.length;
    }
    emit.jump(address + static_cast<std::uint32_t>(covered));
    if (emit.overflowed()) {
        return Fail(MoveError::Unmovable);
    }

    // The rest of the function must not branch back into the bytes the jump replaces.
    const std::size_t scanEnd = std::min(bytes.size(), covered + kBranchScanWindow);
    ZydisDecodedInstruction instruction;
    for (offset = covered; offset < scanEnd && decoder.decode(bytes.first(scanEnd), offset, instruction);
         offset += instruction.length) {
        if (IsRelative(instruction) &&
            IntoPatch(Destination(instruction, address + static_cast<std::uint32_t>(offset)), address, covered)) {
            return Fail(MoveError::BranchIntoPatch);
        }
    }
    return result;
}

}  // namespace hooking
