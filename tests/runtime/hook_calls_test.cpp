// The stub and the gate of the library's hooks, on a hook of this program's own: what the game's call returns
// when a platform call that the hook makes comes back with the library still there or gone, what is counted
// as in flight meanwhile, and the game's registers and stack afterwards.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "runtime/base/hook_calls.h"

namespace {

bool GoneWhileOut = false;
int CameBack = 0;
long InFlightWhileOut = -1;
long InFlightInDecision = -1;

// A platform function that waits: while a call is out there, the library may go.
int WINAPI PlatformCall(int value) {
    InFlightWhileOut = HookCallShelter->inFlight.load();
    if (GoneWhileOut) MarkLibraryGone();
    return value * 10;
}

}  // namespace

// The probe's decision: with `withResult`, the game's result if the library goes is 7; otherwise it is the
// platform call's own. Back in the library, it answers the platform's result plus 1.
extern "C" HookDecision WINAPI DecideProbe(HookFrame* frame, int withResult, int value) noexcept {
    InFlightInDecision = HookCallShelter->inFlight.load();
    if (withResult != 0) SetResultIfGone(frame, 7);
    const int result = CallThatMayWait(frame, &PlatformCall, value);
    ++CameBack;
    return ServedWith(result + 1);
}
VORNIDE_HOOK(Probe, DecideProbe, 8);

extern "C" {
int WINAPI Probe(int withResult, int value);
// Calls Probe with ebx, esi, edi and ebp holding marks, and stores what they hold after it in `after`.
int CallProbeWithMarkedRegisters(int withResult, int value, std::uint32_t* after);
}
asm(".text\n"
    "_CallProbeWithMarkedRegisters:\n"
    "    pushl %ebp\n"
    "    pushl %ebx\n"
    "    pushl %esi\n"
    "    pushl %edi\n"
    "    pushl 28(%esp)\n"  // after
    "    pushl 28(%esp)\n"  // value
    "    pushl 28(%esp)\n"  // withResult
    "    movl $0x11111111, %ebx\n"
    "    movl $0x22222222, %esi\n"
    "    movl $0x33333333, %edi\n"
    "    movl $0x44444444, %ebp\n"
    "    call _Probe@8\n"
    "    popl %ecx\n"
    "    movl %ebx, (%ecx)\n"
    "    movl %esi, 4(%ecx)\n"
    "    movl %edi, 8(%ecx)\n"
    "    movl %ebp, 12(%ecx)\n"
    "    popl %edi\n"
    "    popl %esi\n"
    "    popl %ebx\n"
    "    popl %ebp\n"
    "    ret\n");

namespace {

TEST(HookCalls, CallThatComesBackFinishesInTheHookOrInTheGate) {
    // The gate as attach places it: copied out of the library's image.
    ASSERT_TRUE(PlaceHookShelter());
    ASSERT_NE(reinterpret_cast<void*>(HookCallShelter->gate), reinterpret_cast<void*>(&HookGateCode));

    const struct {
        const char* name;
        bool gone;
        int withResult;
        int expected;
        int cameBack;
    } cases[] = {
        {"library still there", false, 1, 51, 1},
        {"library gone: the result set for it", true, 1, 7, 0},
        {"library gone: the platform call's own result", true, 0, 50, 0},
    };
    for (const auto& c : cases) {
        HookCallShelter->libraryGone = 0;
        GoneWhileOut = c.gone;
        CameBack = 0;
        std::uint32_t after[4] = {};
        EXPECT_EQ(CallProbeWithMarkedRegisters(c.withResult, 5, after), c.expected) << c.name;
        EXPECT_EQ(CameBack, c.cameBack) << c.name;
        EXPECT_EQ(InFlightInDecision, 1) << c.name;
        EXPECT_EQ(InFlightWhileOut, 0) << c.name;
        EXPECT_EQ(HookCallShelter->inFlight.load(), 0) << c.name;
        EXPECT_EQ(after[0], 0x11111111u) << c.name;
        EXPECT_EQ(after[1], 0x22222222u) << c.name;
        EXPECT_EQ(after[2], 0x33333333u) << c.name;
        EXPECT_EQ(after[3], 0x44444444u) << c.name;
    }
    HookCallShelter->libraryGone = 0;
}

}  // namespace
