// InstallDetour keeps a detour only when it installed; RemoveDetours takes the detours of a list away
// from the last installed to the first, skips those no longer installed, and empties the list.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/base/hook_lists.h"
#include "runtime/base/trampolines.h"

// Targets with fixed first bytes, so that whether the hooking layer can move them does not depend on
// the compiler. Argument in ecx, result in eax.
asm(R"(
    .text
    .balign 16, 0xcc
    .globl runtime_target_seven
runtime_target_seven:
    .byte 0x8d, 0x81, 0x07, 0x00, 0x00, 0x00    # lea eax, [ecx + 7]
    .byte 0xc3                                  # ret
    .balign 16, 0xcc
    .globl runtime_target_eleven
runtime_target_eleven:
    .byte 0x8d, 0x81, 0x0b, 0x00, 0x00, 0x00    # lea eax, [ecx + 11]
    .byte 0xc3
    .balign 16, 0xcc
    .globl runtime_target_thirteen
runtime_target_thirteen:
    .byte 0x8d, 0x81, 0x0d, 0x00, 0x00, 0x00    # lea eax, [ecx + 13]
    .byte 0xc3
    .balign 16, 0xcc
    .globl runtime_target_too_short
runtime_target_too_short:
    .byte 0x31, 0xc0                            # xor eax, eax
    .byte 0xc3                                  # ret, with the next function right behind it
    .globl runtime_target_behind
runtime_target_behind:
    .byte 0x8d, 0x41, 0x01                      # lea eax, [ecx + 1]
    .byte 0xc3
    .balign 16, 0xcc
)");

using Fn = int(__attribute__((fastcall))*)(int);
#define TARGET(name) extern "C" int __attribute__((fastcall)) name(int) asm("runtime_target_" #name)
TARGET(seven);
TARGET(eleven);
TARGET(thirteen);
TARGET(too_short);
TARGET(behind);
#undef TARGET

namespace {

int __attribute__((fastcall)) Plus1000(int x) { return x + 1000; }
int __attribute__((fastcall)) Plus2000(int x) { return x + 2000; }
int __attribute__((fastcall)) Plus3000(int x) { return x + 3000; }

std::uint64_t AddressOf(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
std::uint64_t AddressOf(Fn fn) { return reinterpret_cast<std::uintptr_t>(fn); }
Fn At(std::uint64_t address) { return TrampolineTo<Fn>(address); }

constexpr std::uint64_t Untouched = 0xFEEDFACEu;
unsigned DataNotCode[4] = {0x90909090u, 0x90909090u, 0x90909090u, 0x90909090u};  // nops, but not executable

TEST(InstallDetour, KeepsWhatInstalledAndGoesOnAfterARefusal) {
    struct Attempt {
        const char* what;
        std::uint64_t target;
        Fn callback;
        bool installs;
        int original;  // what the target answers for 1 when it is a function
    };
    const Attempt attempts[] = {
        {"a plain function", AddressOf(&seven), Plus1000, true, 8},
        {"no function at all", 0, Plus2000, false, 0},
        {"a function that returns within the patch", AddressOf(&too_short), Plus2000, false, 0},
        {"a second plain function", AddressOf(&eleven), Plus2000, true, 12},
        {"data that is not code", AddressOf(DataNotCode), Plus3000, false, 0},
        {"a third plain function", AddressOf(&thirteen), Plus3000, true, 14},
    };
    constexpr std::size_t Count = sizeof attempts / sizeof attempts[0];
    std::uint64_t variables[Count];
    DetourList list;
    std::vector<std::size_t> installed;  // attempt of each list element
    for (std::size_t i = 0; i < Count; ++i) {
        const Attempt& a = attempts[i];
        SCOPED_TRACE(a.what);
        variables[i] = a.installs ? 0 : Untouched;
        InstallDetour(a.target, AddressOf(a.callback), &variables[i], list);
        if (a.installs) installed.push_back(i);
        ASSERT_EQ(list.size(), installed.size());
        if (!a.installs) {
            EXPECT_EQ(variables[i], Untouched);
            continue;
        }
        EXPECT_TRUE(list.back()->isHooked());
        EXPECT_EQ(list.back().use_count(), 1);
        ASSERT_NE(variables[i], 0u);
        EXPECT_EQ(At(a.target)(1), a.callback(1));
        EXPECT_EQ(At(variables[i])(1), a.original);
    }
    EXPECT_EQ(too_short(1), 0);
    EXPECT_EQ(behind(1), 2);

    // The list is in installation order: taking its elements away one by one gives back the targets in
    // that order.
    for (std::size_t k = 0; k < list.size(); ++k) {
        const Attempt& a = attempts[installed[k]];
        SCOPED_TRACE(a.what);
        EXPECT_TRUE(list[k]->unHook());
        EXPECT_EQ(variables[installed[k]], 0u);
        EXPECT_EQ(At(a.target)(1), a.original);
        if (k + 1 < list.size()) {
            const Attempt& next = attempts[installed[k + 1]];
            EXPECT_EQ(At(next.target)(1), next.callback(1));
        }
    }
    RemoveDetours(list);
    EXPECT_TRUE(list.empty());
}

// Three detours stacked on one function come off cleanly only from the last to the first: each one
// restores the bytes that the one before it wrote.
TEST(RemoveDetours, RemovesFromLastToFirstOnlyWhatIsStillInstalled) {
    std::uint8_t before[8];
    std::memcpy(before, reinterpret_cast<const void*>(&seven), sizeof before);
    std::uint64_t first = 0, second = 0, other = 0, third = 0;
    DetourList list;
    InstallDetour(AddressOf(&seven), AddressOf(&Plus1000), &first, list);
    InstallDetour(AddressOf(&seven), AddressOf(&Plus2000), &second, list);
    InstallDetour(AddressOf(&eleven), AddressOf(&Plus1000), &other, list);
    InstallDetour(AddressOf(&seven), AddressOf(&Plus3000), &third, list);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(seven(1), 3001);
    EXPECT_EQ(At(third)(1), 2001);
    EXPECT_EQ(At(second)(1), 1001);
    EXPECT_EQ(At(first)(1), 8);
    EXPECT_EQ(eleven(1), 1001);

    // One element is no longer installed when the list is emptied.
    ASSERT_TRUE(list[2]->unHook());
    EXPECT_EQ(other, 0u);
    std::vector<std::weak_ptr<PLH::x86Detour>> watched(list.begin(), list.end());

    RemoveDetours(list);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(std::memcmp(before, reinterpret_cast<const void*>(&seven), sizeof before), 0);
    EXPECT_EQ(seven(1), 8);
    EXPECT_EQ(eleven(1), 12);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(third, 0u);
    for (const auto& detour : watched) EXPECT_TRUE(detour.expired());
}

}  // namespace
