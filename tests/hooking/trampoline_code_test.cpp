// The moved instructions, byte for byte: what goes into the trampoline for each kind of first
// instruction, and which code is refused. No code runs here.
#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "hooking/trampoline_code.h"

namespace {

using hooking::MoveError;
using hooking::MoveInstructions;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kFunction = 0x00401000;
constexpr std::uint32_t kTrampoline = 0x10000000;

// Builds byte strings from pieces: literal bytes and rel32/imm32 fields.
struct Code {
    Bytes bytes;
    Code& operator()(std::initializer_list<int> literal) {
        for (int b : literal) {
            bytes.push_back(static_cast<std::uint8_t>(b));
        }
        return *this;
    }
    Code& u32(std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
        return *this;
    }
    // A rel32 field ending the instruction: relative to the end of the field at its place in the
    // trampoline.
    Code& rel(std::uint32_t destination) {
        return u32(destination - (kTrampoline + static_cast<std::uint32_t>(bytes.size()) + 4));
    }
    // jmp rel32 to destination.
    Code& jmp(std::uint32_t destination) { return (*this)({0xE9}).rel(destination); }
};

struct Moved {
    std::string name;
    Bytes function;
    std::size_t covered;
    Bytes trampoline;
};

void PrintTo(const Moved& c, std::ostream* out) { *out << c.name; }

class MovesInstructions : public testing::TestWithParam<Moved> {};

TEST_P(MovesInstructions, WritesTheTrampoline) {
    const Moved& c = GetParam();
    const hooking::MovedCode moved = MoveInstructions(c.function, kFunction, kTrampoline);
    ASSERT_EQ(moved.error, MoveError::None);
    EXPECT_EQ(moved.covered, c.covered);
    EXPECT_EQ(Bytes(moved.code.begin(), moved.code.begin() + static_cast<std::ptrdiff_t>(moved.size)),
              c.trampoline);
}

INSTANTIATE_TEST_SUITE_P(
    Prologues, MovesInstructions,
    testing::Values(
        // push ebp; mov ebp,esp; lea eax,[ecx+7]; pop ebp; ret
        Moved{"CopiedAsIs", {0x55, 0x89, 0xE5, 0x8D, 0x41, 0x07, 0x5D, 0xC3}, 6,
              Code()({0x55, 0x89, 0xE5, 0x8D, 0x41, 0x07}).jmp(kFunction + 6).bytes},
        // mov edi,edi; push ebp; mov ebp,esp; pop ebp; jmp [abs32]: the indirect jump stays behind
        Moved{"HotPatchPrologue", {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x5D, 0xFF, 0x25, 0x00, 0x20, 0x40, 0x00}, 5,
              Code()({0x8B, 0xFF, 0x55, 0x8B, 0xEC}).jmp(kFunction + 5).bytes},
        // lea eax,[ecx+1]; jmp +2: widened to rel32, same destination
        Moved{"ShortJmpWidened", {0x8D, 0x41, 0x01, 0xEB, 0x02, 0xCC, 0xCC, 0x40, 0xC3}, 5,
              Code()({0x8D, 0x41, 0x01}).jmp(kFunction + 7).jmp(kFunction + 5).bytes},
        // jmp rel32 elsewhere
        Moved{"LongJmpRetargeted", Code()({0xE9}).u32(0x1000 - 5).bytes, 5,
              Code().jmp(kFunction + 0x1000).jmp(kFunction + 5).bytes},
        // test ecx,ecx; jz +8; lea eax,[ecx+5]: jz widened to 0F 84
        Moved{"JccShortWidened", {0x85, 0xC9, 0x74, 0x08, 0x8D, 0x41, 0x05, 0xC3}, 7,
              Code()({0x85, 0xC9, 0x0F, 0x84}).rel(kFunction + 12)({0x8D, 0x41, 0x05}).jmp(kFunction + 7).bytes},
        // jg rel8 keeps its condition
        Moved{"JccConditionKept", {0x7F, 0x10, 0x8D, 0x41, 0x05, 0xC3}, 5,
              Code()({0x0F, 0x8F}).rel(kFunction + 0x12)({0x8D, 0x41, 0x05}).jmp(kFunction + 5).bytes},
        // test ecx,ecx; jz rel32 +12
        Moved{"JccLongRetargeted", {0x85, 0xC9, 0x0F, 0x84, 0x0C, 0x00, 0x00, 0x00, 0xC3}, 8,
              Code()({0x85, 0xC9, 0x0F, 0x84}).rel(kFunction + 20).jmp(kFunction + 8).bytes},
        // call rel32: push the original return address, jump to the callee
        Moved{"CallPushesOriginalReturn", Code()({0xE8}).u32(0x2000 - 5)({0x83, 0xC0, 0x64, 0xC3}).bytes, 5,
              Code()({0x68}).u32(kFunction + 5).jmp(kFunction + 0x2000).jmp(kFunction + 5).bytes},
        // call $+5; pop eax: eax gets the original address, not the trampoline's
        Moved{"CallNextInstruction", {0xE8, 0x00, 0x00, 0x00, 0x00, 0x58, 0xC3}, 5,
              Code()({0x68}).u32(kFunction + 5).jmp(kFunction + 5).jmp(kFunction + 5).bytes},
        // jecxz +6: short branch over a short jump to a long one
        Moved{"JecxzRewritten", {0xE3, 0x06, 0x8D, 0x41, 0x09, 0xC3}, 5,
              Code()({0xE3, 0x02, 0xEB, 0x05}).jmp(kFunction + 8)({0x8D, 0x41, 0x09}).jmp(kFunction + 5).bytes},
        // jcxz (address-size prefix) keeps its prefix
        Moved{"JcxzKeepsPrefix", {0x67, 0xE3, 0x06, 0x8D, 0x41, 0x09, 0xC3}, 6,
              Code()({0x67, 0xE3, 0x02, 0xEB, 0x05}).jmp(kFunction + 9)({0x8D, 0x41, 0x09}).jmp(kFunction + 6).bytes},
        // loop +6; mov eax,99
        Moved{"LoopRewritten", {0xE2, 0x06, 0xB8, 0x63, 0x00, 0x00, 0x00, 0xC3}, 7,
              Code()({0xE2, 0x02, 0xEB, 0x05}).jmp(kFunction + 8)({0xB8, 0x63, 0x00, 0x00, 0x00}).jmp(kFunction + 7).bytes},
        // loopne keeps its opcode
        Moved{"LoopneRewritten", {0xE0, 0x06, 0xB8, 0x63, 0x00, 0x00, 0x00, 0xC3}, 7,
              Code()({0xE0, 0x02, 0xEB, 0x05}).jmp(kFunction + 8)({0xB8, 0x63, 0x00, 0x00, 0x00}).jmp(kFunction + 7).bytes},
        // a five-byte function that is one jump: nothing after it is needed
        Moved{"WholeFunctionIsOneJump", Code()({0xE9}).u32(0x300 - 5).bytes, 5,
              Code().jmp(kFunction + 0x300).jmp(kFunction + 5).bytes},
        // a later branch to the first byte goes through the patch, like a call: allowed
        Moved{"LaterBranchToStart", {0x31, 0xC0, 0x40, 0x39, 0xC8, 0x7C, 0xF9, 0xC3}, 5,
              Code()({0x31, 0xC0, 0x40, 0x39, 0xC8}).jmp(kFunction + 5).bytes},
        // the branch scan stops at undecodable bytes: what follows them is not looked at
        Moved{"ScanStopsAtInvalidCode", {0x8D, 0x81, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x7C, 0xF8}, 6,
              Code()({0x8D, 0x81, 0x00, 0x01, 0x00, 0x00}).jmp(kFunction + 6).bytes}),
    [](const testing::TestParamInfo<Moved>& param) { return param.param.name; });

struct Refused {
    std::string name;
    Bytes function;
    MoveError error;
};

void PrintTo(const Refused& c, std::ostream* out) { *out << c.name; }

class RefusesInstructions : public testing::TestWithParam<Refused> {};

TEST_P(RefusesInstructions, ReportsWhy) {
    const Refused& c = GetParam();
    const hooking::MovedCode moved = MoveInstructions(c.function, kFunction, kTrampoline);
    EXPECT_EQ(moved.error, c.error);
    EXPECT_EQ(moved.size, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Prologues, RefusesInstructions,
    testing::Values(
        Refused{"InvalidOpcode", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, MoveError::Undecodable},
        Refused{"InvalidAfterFirst", {0x55, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, MoveError::Undecodable},
        Refused{"CutOffInstruction", {0x55, 0x8D, 0x81, 0x00}, MoveError::Undecodable},
        Refused{"NoBytes", {}, MoveError::Undecodable},
        Refused{"RetInsidePatch", {0x31, 0xC0, 0xC3, 0x8D, 0x41, 0x01, 0xC3}, MoveError::EndsInsidePatch},
        Refused{"RetImmInsidePatch", {0xC2, 0x04, 0x00, 0x90, 0x90, 0x90}, MoveError::EndsInsidePatch},
        Refused{"ShortJmpInsidePatch", {0xEB, 0x01, 0xCC, 0x8D, 0x41, 0x01, 0xC3}, MoveError::EndsInsidePatch},
        Refused{"IndirectJmpInsidePatch", {0xFF, 0xE0, 0x90, 0x90, 0x90, 0x90}, MoveError::EndsInsidePatch},
        Refused{"Int3InsidePatch", {0x90, 0xCC, 0x90, 0x90, 0x90, 0x90}, MoveError::EndsInsidePatch},
        Refused{"Ud2InsidePatch", {0x0F, 0x0B, 0x90, 0x90, 0x90, 0x90}, MoveError::EndsInsidePatch},
        // jz rel8 from the first bytes into the first bytes
        Refused{"CopiedBranchInside", {0x85, 0xC9, 0x74, 0x00, 0x41, 0x8D, 0x41, 0x01, 0xC3},
                MoveError::BranchIntoPatch},
        // jl rel8 after the patch back to offset 2
        Refused{"LaterShortBranchBack", {0x31, 0xC0, 0x40, 0x39, 0xC8, 0x7C, 0xFB, 0xC3}, MoveError::BranchIntoPatch},
        // jl rel32 after the patch back to offset 2
        Refused{"LaterLongBranchBack", {0x31, 0xC0, 0x40, 0x39, 0xC8, 0x0F, 0x8C, 0xF7, 0xFF, 0xFF, 0xFF, 0xC3},
                MoveError::BranchIntoPatch},
        // jmp rel32 from further on back to offset 1
        Refused{"DistantJmpBack", Code()({0x55, 0x89, 0xE5, 0x8D, 0x41, 0x07})({0x90, 0x90, 0x90, 0x90})({0xE9})
                                      .u32(static_cast<std::uint32_t>(1 - 15))
                                      .bytes,
                MoveError::BranchIntoPatch},
        // jz rel16 (operand-size prefix): would cut EIP to 16 bits
        Refused{"Rel16Branch", {0x66, 0x0F, 0x84, 0x10, 0x00, 0xC3}, MoveError::Unmovable},
        // xbegin rel32: relative, with no relocated form here
        Refused{"Xbegin", {0xC7, 0xF8, 0x10, 0x00, 0x00, 0x00, 0xC3}, MoveError::Unmovable}),
    [](const testing::TestParamInfo<Refused>& param) { return param.param.name; });

// The scan for branches back is bounded: a branch back from beyond the window is not seen, one
// just inside it is.
TEST(MoveInstructions, BranchScanCoversItsWindow) {
    auto withBranchAt = [](std::size_t offset) {
        Bytes code(offset, 0x90);
        const std::uint8_t prologue[] = {0x8D, 0x81, 0x00, 0x01, 0x00, 0x00};  // six bytes
        std::copy(std::begin(prologue), std::end(prologue), code.begin());
        Code branch;
        branch({0xE9}).u32(static_cast<std::uint32_t>(2 - static_cast<std::int64_t>(offset + 5)));
        code.insert(code.end(), branch.bytes.begin(), branch.bytes.end());
        return MoveInstructions(code, kFunction, kTrampoline).error;
    };
    EXPECT_EQ(withBranchAt(6 + hooking::kBranchScanWindow - 5), MoveError::BranchIntoPatch);
    EXPECT_EQ(withBranchAt(6 + hooking::kBranchScanWindow), MoveError::None);
}

// Addresses wrap at 32 bits the way EIP does.
TEST(MoveInstructions, RelocatesAcrossTheTopOfTheAddressSpace) {
    const std::uint32_t high = 0xFFFFF000;
    const Bytes function = Code()({0xE8}).u32(0x2000 - 5).bytes;  // call high + 0x2000 (wraps to 0x1000)
    const hooking::MovedCode moved = MoveInstructions(function, high, 0x1000);
    ASSERT_EQ(moved.error, MoveError::None);
    // push high+5; jmp 0x1000 (rel32 from 0x1000 + 10 back to 0x1000)
    const Bytes expected = {0x68, 0x05, 0xF0, 0xFF, 0xFF, 0xE9, 0xF6, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(Bytes(moved.code.begin(), moved.code.begin() + 10), expected);
}

}  // namespace
