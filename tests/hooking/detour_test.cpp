// Inline detours on functions of our own with chosen prologues: the callback runs, reaches the real
// function through the trampoline, and unHook puts every byte back; code that cannot be moved
// safely is refused with nothing changed.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "hooking/hook_kit.h"
#include "hooking/trampoline_memory.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Where each detour in this file stores the address through which the real function is reached;
// AddThousand reads it on every call, and a successful unHook sets it back to 0, so tests reset it
// before they hook.
std::uint64_t Trampoline = 0;
// The same for a second detour, read by AddMillion, so that two detours can be live at once
// without sharing one variable.
std::uint64_t OtherTrampoline = 0;
// Counts entries into AddThousand only; calls made straight through the trampoline do not add to
// it, so the count tells hooked calls from direct ones.
int CallbackRuns = 0;

// The trampoline is kept as a 64-bit value; it is narrowed to a pointer and called with the
// fastcall signature of the fixtures.
int Call(std::uint64_t trampoline, int x) { return reinterpret_cast<FastFn>(static_cast<std::uintptr_t>(trampoline))(x); }

// Adds 1000 to what the real function answers.
int __attribute__((fastcall)) AddThousand(int x) {
    // Counted before the real call, so a hooked call counts even when the real function is reached
    // only through the trampoline.
    ++CallbackRuns;
    return Call(Trampoline, x) + 1000;
}

// Used as the second callback, so a chained result shows both ran: PlainFrame(2) is 9, and 9 +
// 1000 + 1000000 gives the 1001009 checked below.
int __attribute__((fastcall)) AddMillion(int x) { return Call(OtherTrampoline, x) + 1000000; }

// Copies the bytes, so a later comparison sees them as they were when taken, not as they are now.
Bytes BytesAt(std::uintptr_t address, std::size_t size) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(address);
    return Bytes(p, p + size);
}

// The function's first bytes and the eight before them.
Bytes Surroundings(FastFn fn) { return BytesAt(AddressOf(fn) - 8, 32); }

// Answers 0 for memory that is reserved or free, so a released trampoline reads 0 rather than a
// stale protection.
DWORD Protection(std::uintptr_t address) {
    MEMORY_BASIC_INFORMATION info{};
    VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof info);
    return info.State == MEM_COMMIT ? info.Protect : 0;
}

std::uint32_t Rel32At(std::uintptr_t address) {
    std::uint32_t rel = 0;
    // Copied rather than dereferenced, because the displacement after an opcode byte is usually
    // not aligned.
    std::memcpy(&rel, reinterpret_cast<const void*>(address), 4);
    return rel;
}

// Where the jmp rel32 at `address` leads, or 0 if there is none.
std::uintptr_t JumpDestination(std::uintptr_t address) {
    // 0xE9 is jmp rel32; the displacement counts from the end of the 5-byte instruction, so a jump
    // at target - 5 to target + 2 carries a displacement of 2.
    if (*reinterpret_cast<const std::uint8_t*>(address) != 0xE9) {
        return 0;
    }
    return address + 5 + Rel32At(address + 1);
}

// Writes over code as another program might.
void Overwrite(std::uintptr_t address, const Bytes& bytes) {
    DWORD former = 0;
    // An ASSERT in a void helper only leaves the helper; the test goes on and its next checks fail
    // instead.
    ASSERT_TRUE(VirtualProtect(reinterpret_cast<void*>(address), bytes.size(), PAGE_EXECUTE_READWRITE, &former));
    std::memcpy(reinterpret_cast<void*>(address), bytes.data(), bytes.size());
    // The former protection is put back so that later Protection checks see what the code had
    // before.
    VirtualProtect(reinterpret_cast<void*>(address), bytes.size(), former, &former);
    // Without the flush the processor could still run the bytes it had fetched before the write.
    FlushInstructionCache(GetCurrentProcess(), reinterpret_cast<void*>(address), bytes.size());
}

// Zero, one, a negative and a large value, so that the fixtures with a branch on x != 0 or x == 1
// take both of their ways.
const int kArguments[] = {0, 1, 5, -3, 1000};

// One fixture that can be hooked: expected gives the real function's answer, and hotPatch marks
// the fixtures whose trampoline is inside the function itself.
struct Prologue {
    std::string name;
    FastFn fn;
    int (*expected)(int);
    bool hotPatch;
};

// Lets gtest print a parameter by its name instead of dumping the struct's bytes.
void PrintTo(const Prologue& c, std::ostream* out) { *out << c.name; }

class DetourOnPrologue : public testing::TestWithParam<Prologue> {};

TEST_P(DetourOnPrologue, CallbackReachesTheRealFunctionAndUnhookRestores) {
    const Prologue& c = GetParam();
    const std::uintptr_t target = AddressOf(c.fn);
    const Bytes before = BytesAt(target, 24);
    const DWORD protection = Protection(target);
    Trampoline = 0;
    CallbackRuns = 0;

    // Constructing only records the target, callback and variable; the bytes are checked unchanged
    // before hook.
    PLH::x86Detour detour(target, AddressOf(&AddThousand), &Trampoline);
    EXPECT_FALSE(detour.isHooked());
    EXPECT_EQ(BytesAt(target, 24), before) << "constructing changed the target";
    ASSERT_TRUE(detour.hook());
    EXPECT_TRUE(detour.isHooked());
    ASSERT_NE(Trampoline, 0u);
    // A hot patch needs no copied code: the trampoline is the function's third byte, just past the
    // two bytes of the short jump. Any other patch copies the prologue into memory that is
    // readable and executable but not writable.
    if (c.hotPatch) {
        EXPECT_EQ(Trampoline, target + 2);
    } else {
        EXPECT_EQ(Protection(static_cast<std::uintptr_t>(Trampoline)), static_cast<DWORD>(PAGE_EXECUTE_READ));
    }
    // Hooking must leave the target's page protection as it found it.
    EXPECT_EQ(Protection(target), protection);
    for (int x : kArguments) {
        // A hooked call goes through AddThousand: PlainFrame(5) answers 12, so the hooked call
        // answers 1012, while the trampoline answers 12.
        EXPECT_EQ(c.fn(x), c.expected(x) + 1000) << "hooked call with " << x;
        EXPECT_EQ(Call(Trampoline, x), c.expected(x)) << "trampoline with " << x;
    }
    // Five hooked calls, one per argument; the five trampoline calls do not count.
    EXPECT_EQ(CallbackRuns, static_cast<int>(std::size(kArguments)));

    // Kept because unHook sets the variable to 0 but the code it pointed at must still be tested.
    const std::uintptr_t trampoline = static_cast<std::uintptr_t>(Trampoline);
    EXPECT_TRUE(detour.unHook());
    EXPECT_FALSE(detour.isHooked());
    EXPECT_EQ(Trampoline, 0u);
    EXPECT_EQ(BytesAt(target, 24), before);
    EXPECT_EQ(Protection(target), protection);
    // The hot patch's trampoline lies inside the function and is never retired, so only a moved
    // one is checked here.
    if (!c.hotPatch) {
        // Retired, not freed: a thread that set off through it just before the unhook still finds its code.
        EXPECT_EQ(Call(trampoline, 5), c.expected(5));
        // Releasing gives the retired memory back; after that its state is no longer MEM_COMMIT,
        // so Protection answers 0.
        EXPECT_GE(hooking::ReleaseRetiredTrampolines(), 1u);
        EXPECT_EQ(Protection(trampoline), 0u) << "trampoline memory not released";
    }
    for (int x : kArguments) {
        EXPECT_EQ(c.fn(x), c.expected(x)) << "unhooked call with " << x;
    }
    // Still five: no call after the unhook reached the callback.
    EXPECT_EQ(CallbackRuns, static_cast<int>(std::size(kArguments)));

    // And once more on the same object.
    ASSERT_TRUE(detour.hook());
    EXPECT_EQ(c.fn(3), c.expected(3) + 1000);
    EXPECT_TRUE(detour.unHook());
    EXPECT_EQ(BytesAt(target, 24), before);
}

// Each parameter's name becomes the test's suffix. GetPc's answer depends on where its code runs,
// so its copy must still answer for the function's own address plus 5.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, DetourOnPrologue,
    testing::Values(
        Prologue{"HotPatchable", HotPatchable, [](int x) { return 3 * x; }, true},
        Prologue{"MovEdiNoPadding", MovEdiNoPadding, [](int x) { return 2 * x + 2; }, false},
        Prologue{"PlainFrame", PlainFrame, [](int x) { return x + 7; }, false},
        Prologue{"ShortJmp", ShortJmp, [](int x) { return x + 2; }, false},
        Prologue{"LongJmp", LongJmp, [](int x) { return x + 11; }, false},
        Prologue{"CallFirst", CallFirst, [](int x) { return x + 103; }, false},
        Prologue{"GetPc", GetPc, [](int) { return static_cast<int>(AddressOf(GetPc) + 5); }, false},
        Prologue{"JccShort", JccShort, [](int x) { return x != 0 ? x + 5 : 42; }, false},
        Prologue{"JccLong", JccLong, [](int x) { return x != 0 ? x + 6 : 43; }, false},
        Prologue{"Jecxz", Jecxz, [](int x) { return x != 0 ? x + 9 : 44; }, false},
        Prologue{"Loop", Loop, [](int x) { return x == 1 ? 99 : x; }, false},
        Prologue{"SingleInstruction", SingleInstruction, [](int x) { return x + 256; }, false},
        Prologue{"CrossesLine", CrossesLine, [](int x) { return x + 13; }, false},
        Prologue{"CrossesLineSingle", CrossesLineSingle, [](int x) { return x + 512; }, false}),
    [](const testing::TestParamInfo<Prologue>& param) { return param.param.name; });

// A prologue the detour must refuse; a null expected marks a fixture that is never called.
struct Unmovable {
    std::string name;
    FastFn fn;
    int (*expected)(int);  // null: not to be called
};

void PrintTo(const Unmovable& c, std::ostream* out) { *out << c.name; }

class DetourRefused : public testing::TestWithParam<Unmovable> {};

TEST_P(DetourRefused, NothingChanges) {
    const Unmovable& c = GetParam();
    const Bytes before = Surroundings(c.fn);
    // A value that a refused hook must leave in place, showing that the variable is not written on
    // failure.
    const std::uint64_t untouched = 0x5A5A5A5A;
    Trampoline = untouched;
    {
        PLH::x86Detour detour(AddressOf(c.fn), AddressOf(&AddThousand), &Trampoline);
        EXPECT_FALSE(detour.hook());
        EXPECT_FALSE(detour.isHooked());
        // unHook with nothing installed fails as well.
        EXPECT_FALSE(detour.unHook());
        EXPECT_EQ(Trampoline, untouched);
        EXPECT_EQ(Surroundings(c.fn), before);
    }
    // Destroying a detour that never hooked must also leave both the variable and the code as they
    // were.
    EXPECT_EQ(Trampoline, untouched);
    EXPECT_EQ(Surroundings(c.fn), before);
    if (c.expected != nullptr) {
        for (int x : kArguments) {
            EXPECT_EQ(c.fn(x), c.expected(x));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, DetourRefused,
    testing::Values(Unmovable{"TooShortRet", TooShortRet, [](int) { return 0; }},
                    Unmovable{"TooShortJmp", TooShortJmp, [](int x) { return x + 1; }},
                    Unmovable{"Undecodable", Undecodable, nullptr},
                    Unmovable{"BranchBack", BranchBack, [](int x) { return x > 1 ? x : 1; }},
                    Unmovable{"BranchBackLong", BranchBackLong, [](int x) { return x > 1 ? x : 1; }},
                    Unmovable{"CopiedBranchInside", CopiedBranchInside, [](int x) { return x + 2; }},
                    Unmovable{"AtLineEnd", AtLineEnd, [](int x) { return x + 17; }}),
    [](const testing::TestParamInfo<Unmovable>& param) { return param.param.name; });

// TooShortRet is refused, and the 32 bytes around Neighbour are unchanged, so no patch spilled
// past its end; Neighbour(4) still answers 5.
TEST(Detour, TooShortFunctionLeavesItsNeighbourAlone) {
    const Bytes before = Surroundings(Neighbour);
    PLH::x86Detour detour(AddressOf(TooShortRet), AddressOf(&AddThousand), &Trampoline);
    EXPECT_FALSE(detour.hook());
    EXPECT_EQ(Surroundings(Neighbour), before);
    EXPECT_EQ(Neighbour(4), 5);
}

// The hot patch: a long jump in the padding, a short jump over mov edi,edi. Taken off, the padding
// keeps a jump to the function's third byte, and hooking again reuses it.
TEST(Detour, HotPatchUsesThePaddingAndLeavesItHarmless) {
    const std::uintptr_t target = AddressOf(HotPatchable);
    // The five bytes before the function, where the long jump goes.
    const std::uintptr_t padding = target - 5;
    PLH::x86Detour detour(target, AddressOf(&AddThousand), &Trampoline);
    ASSERT_TRUE(detour.hook());
    // EB F9 is a short jump of -7: from target + 2 it lands on target - 5, the padding's long
    // jump.
    EXPECT_EQ(BytesAt(target, 2), (Bytes{0xEB, 0xF9}));
    EXPECT_EQ(JumpDestination(padding), AddressOf(&AddThousand));

    ASSERT_TRUE(detour.unHook());
    // 8B FF is mov edi,edi again, so the function runs straight through.
    EXPECT_EQ(BytesAt(target, 2), (Bytes{0x8B, 0xFF}));
    // The padding keeps a long jump to target + 2, which runs the function unchanged if anything
    // still jumps there.
    EXPECT_EQ(JumpDestination(padding), target + 2);
    // The eleven bytes before the padding stay int3 filler; the patch touched only its own five.
    EXPECT_EQ(BytesAt(padding - 11, 11), Bytes(11, 0xCC));

    ASSERT_TRUE(detour.hook());
    // Hooking again rewrites the padding's jump and uses target + 2 as the trampoline once more.
    EXPECT_EQ(Trampoline, target + 2);
    EXPECT_EQ(JumpDestination(padding), AddressOf(&AddThousand));
    // HotPatchable(7) is 21, plus 1000 from the callback.
    EXPECT_EQ(HotPatchable(7), 1021);
    ASSERT_TRUE(detour.unHook());
    EXPECT_EQ(HotPatchable(7), 21);
}

TEST(Detour, HookWhileHookedChangesNothing) {
    PLH::x86Detour detour(AddressOf(PlainFrame), AddressOf(&AddThousand), &Trampoline);
    ASSERT_TRUE(detour.hook());
    const std::uint64_t trampoline = Trampoline;
    const Bytes patched = Surroundings(PlainFrame);
    // A second hook on the same object fails without touching the variable or the patch;
    // PlainFrame(1), 8, is still answered as 1008.
    EXPECT_FALSE(detour.hook());
    EXPECT_TRUE(detour.isHooked());
    EXPECT_EQ(Trampoline, trampoline);
    EXPECT_EQ(Surroundings(PlainFrame), patched);
    EXPECT_EQ(PlainFrame(1), 1008);
}

TEST(Detour, SecondDetourOnAnInstalledOneIsRefusedOrChained) {
    // On a hot patch the short jump ends the function inside five bytes: refused. On a general
    // patch the jump is moved into the second trampoline, so both callbacks run.
    {
        PLH::x86Detour first(AddressOf(HotPatchable), AddressOf(&AddThousand), &Trampoline);
        PLH::x86Detour second(AddressOf(HotPatchable), AddressOf(&AddMillion), &OtherTrampoline);
        ASSERT_TRUE(first.hook());
        EXPECT_FALSE(second.hook());
        // The first hook stays: HotPatchable(2) is 6, answered as 1006.
        EXPECT_EQ(HotPatchable(2), 1006);
    }
    {
        PLH::x86Detour first(AddressOf(PlainFrame), AddressOf(&AddThousand), &Trampoline);
        PLH::x86Detour second(AddressOf(PlainFrame), AddressOf(&AddMillion), &OtherTrampoline);
        ASSERT_TRUE(first.hook());
        ASSERT_TRUE(second.hook());
        // The second patch runs AddMillion, whose trampoline carries the moved jump to
        // AddThousand, whose trampoline reaches the real code: 9 + 1000 + 1000000.
        EXPECT_EQ(PlainFrame(2), 1001009);
        // The first cannot take back a jump that is no longer its own.
        EXPECT_FALSE(first.unHook());
        EXPECT_TRUE(first.isHooked());
        EXPECT_TRUE(second.unHook());
        // Once the second has put the first's jump back, the first can remove its own patch.
        EXPECT_TRUE(first.unHook());
        EXPECT_EQ(PlainFrame(2), 9);
    }
}

// Destroyed through the IHook base, an installed detour unhooks: the variable goes to 0 and
// JccShort(0) is 42 again, not 1042.
TEST(Detour, DeletingAnInstalledDetourRemovesIt) {
    const Bytes before = Surroundings(JccShort);
    std::unique_ptr<PLH::IHook> hook = std::make_unique<PLH::x86Detour>(AddressOf(JccShort), AddressOf(&AddThousand),
                                                                        &Trampoline);
    ASSERT_TRUE(hook->hook());
    EXPECT_EQ(JccShort(0), 1042);
    hook.reset();
    EXPECT_EQ(Trampoline, 0u);
    EXPECT_EQ(Surroundings(JccShort), before);
    EXPECT_EQ(JccShort(0), 42);
}

// Removing one detour leaves the other's patch and variable untouched.
TEST(Detour, TwoDetoursOnDifferentFunctions) {
    const Bytes hotBefore = BytesAt(AddressOf(HotPatchable), 16);
    const Bytes plainBefore = BytesAt(AddressOf(PlainFrame), 16);
    PLH::x86Detour hot(AddressOf(HotPatchable), AddressOf(&AddThousand), &Trampoline);
    PLH::x86Detour plain(AddressOf(PlainFrame), AddressOf(&AddMillion), &OtherTrampoline);
    ASSERT_TRUE(hot.hook());
    ASSERT_TRUE(plain.hook());
    EXPECT_EQ(HotPatchable(2), 1006);
    EXPECT_EQ(PlainFrame(2), 1000009);
    EXPECT_TRUE(hot.unHook());
    EXPECT_EQ(HotPatchable(2), 6);
    EXPECT_EQ(PlainFrame(2), 1000009);
    EXPECT_TRUE(plain.unHook());
    EXPECT_EQ(BytesAt(AddressOf(HotPatchable), 16), hotBefore);
    EXPECT_EQ(BytesAt(AddressOf(PlainFrame), 16), plainBefore);
}

// Moved trampolines are slots of one shared block, not a reservation each. The slot of a removed detour
// is not handed out again until it is released (a thread may still be inside it), and a block left empty
// by the release goes back to the system.
TEST(Detour, MovedTrampolinesShareABlockAndWaitForTheirRelease) {
    // Empties what earlier tests retired, so that the count at the end is this test's alone.
    hooking::ReleaseRetiredTrampolines();
    // Two addresses share a block when VirtualQuery gives them the same allocation base.
    const auto blockOf = [](std::uint64_t address) {
        MEMORY_BASIC_INFORMATION info{};
        VirtualQuery(reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), &info, sizeof info);
        return info.AllocationBase;
    };
    PLH::x86Detour plain(AddressOf(PlainFrame), AddressOf(&AddThousand), &Trampoline);
    PLH::x86Detour callFirst(AddressOf(CallFirst), AddressOf(&AddMillion), &OtherTrampoline);
    ASSERT_TRUE(plain.hook());
    ASSERT_TRUE(callFirst.hook());
    const std::uint64_t first = Trampoline;
    EXPECT_EQ(blockOf(first), blockOf(OtherTrampoline));

    EXPECT_TRUE(plain.unHook());
    ASSERT_TRUE(plain.hook());
    // The slot retired at the unhook above is still held, so the new hook gets another one.
    EXPECT_NE(Trampoline, first) << "a retired trampoline was handed out again";
    EXPECT_EQ(PlainFrame(2), 1009);
    EXPECT_TRUE(plain.unHook());
    EXPECT_TRUE(callFirst.unHook());
    // Three retired slots: the first plain trampoline, the second one and callFirst's.
    EXPECT_EQ(hooking::ReleaseRetiredTrampolines(), 3u);
    // With every slot released, the block is given back, and its old address reads as not
    // committed.
    EXPECT_EQ(Protection(static_cast<std::uintptr_t>(first)), 0u) << "the empty block was kept";
}

// unHook takes back only its own patch: bytes that someone else wrote over it stay as they are.
TEST(Detour, ForeignBytesOverThePatchAreNotReplaced) {
    // Both kinds of patch: the hot patch and a moved prologue.
    for (FastFn fn : {HotPatchable, PlainFrame}) {
        const std::uintptr_t target = AddressOf(fn);
        PLH::x86Detour detour(target, AddressOf(&AddThousand), &Trampoline);
        ASSERT_TRUE(detour.hook());
        const Bytes ours = BytesAt(target, 5);
        // Five bytes of another program's jump over the first bytes of our patch.
        const Bytes foreign = {0xE9, 0x00, 0x00, 0x00, 0x00};  // jmp to the next instruction
        Overwrite(target, foreign);
        EXPECT_FALSE(detour.unHook());
        EXPECT_TRUE(detour.isHooked());
        EXPECT_EQ(BytesAt(target, 5), foreign);
        EXPECT_NE(Trampoline, 0u);
        // Once our own bytes are back, unHook recognises its patch again and removes it.
        Overwrite(target, ours);
        EXPECT_TRUE(detour.unHook());
    }
}

TEST(Detour, RefusesUnusableArguments) {
    // A static variable's address, which points at data, not code.
    static const int notCode = 0;
    // A sentinel that every refused hook below must leave in place.
    Trampoline = 7;
    const auto callback = AddressOf(&AddThousand);
    const auto target = AddressOf(PlainFrame);
    PLH::x86Detour noVariable(target, callback, nullptr);
    PLH::x86Detour noTarget(0, callback, &Trampoline);
    PLH::x86Detour noCallback(target, 0, &Trampoline);
    PLH::x86Detour dataTarget(reinterpret_cast<std::uintptr_t>(&notCode), callback, &Trampoline);
    // The target with bit 32 set, a value that does not fit the 32-bit pointer the detour works
    // with.
    PLH::x86Detour wideTarget(target | (std::uint64_t{1} << 32), callback, &Trampoline);
    for (PLH::x86Detour* detour : {&noVariable, &noTarget, &noCallback, &dataTarget, &wideTarget}) {
        EXPECT_FALSE(detour->hook());
        EXPECT_FALSE(detour->isHooked());
    }
    EXPECT_EQ(Trampoline, 7u);
    // PlainFrame(1) still answers 8: no refused detour patched anything.
    EXPECT_EQ(PlainFrame(1), 8);
}

}  // namespace
