// Hooking and unhooking while other threads call the target in a loop: no thread may ever run a
// half-written patch, and every call answers what the function answers.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "hooking/hook_kit.h"
#include "hooking/trampoline_memory.h"

namespace {

constexpr int kThreads = 3;
constexpr int kCycles = 300;

std::uint64_t Trampoline = 0;
std::atomic<long> CallbackRuns{0};
std::atomic<long> LateCallbacks{0};

// Calls the real function through the trampoline. A callback entered just before an unhook may find
// the variable already 0 (the detour is gone); it then answers as the function would. One that read the
// variable just before the unhook goes on into the trampoline: a moved one is retired at unhook, not
// freed, so it is still there.
template <int (*Expected)(int)>
int __attribute__((fastcall)) ThroughTrampoline(int x) {
    CallbackRuns.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t trampoline = __atomic_load_n(&Trampoline, __ATOMIC_SEQ_CST);
    if (trampoline == 0) {
        LateCallbacks.fetch_add(1, std::memory_order_relaxed);
        return Expected(x);
    }
    return reinterpret_cast<FastFn>(static_cast<std::uintptr_t>(trampoline))(x);
}

int TimesThree(int x) { return 3 * x; }
int Plus256(int x) { return x + 256; }
int Plus512(int x) { return x + 512; }

class Callers {
public:
    Callers(FastFn fn, int (*expected)(int)) {
        for (int t = 0; t < kThreads; ++t) {
            threads_.emplace_back([this, fn, expected, t] {
                for (int i = t; !stop_.load(std::memory_order_relaxed); i += kThreads) {
                    const int x = i & 0xFFFF;
                    if (fn(x) != expected(x)) {
                        wrong_.fetch_add(1);
                    }
                    calls_.fetch_add(1, std::memory_order_relaxed);
                }
            });
        }
        WaitFor([this] { return calls_.load() > 1000; });
    }
    ~Callers() {
        stop_ = true;
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }

    long wrong() const { return wrong_.load(); }

    template <typename Condition>
    static void WaitFor(Condition done) {
        for (int spins = 0; !done() && spins < 200000; ++spins) {
            std::this_thread::yield();
        }
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> wrong_{0};
    std::atomic<long> calls_{0};
    std::vector<std::thread> threads_;
};

template <int (*Expected)(int)>
void HookAndUnhookRepeatedly(FastFn fn) {
    const std::uintptr_t callback = reinterpret_cast<std::uintptr_t>(&ThroughTrampoline<Expected>);
    const std::uintptr_t target = AddressOf(fn);
    std::uint8_t before[16];
    std::memcpy(before, reinterpret_cast<const void*>(target), sizeof before);
    CallbackRuns = 0;
    LateCallbacks = 0;
    long wrong = 0;
    int cyclesWithCallbacks = 0;
    {
        Callers callers(fn, Expected);
        PLH::x86Detour detour(target, callback, &Trampoline);
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            ASSERT_TRUE(detour.hook()) << "cycle " << cycle;
            const long runs = CallbackRuns.load();
            Callers::WaitFor([runs] { return CallbackRuns.load() > runs; });
            cyclesWithCallbacks += CallbackRuns.load() > runs ? 1 : 0;
            ASSERT_TRUE(detour.unHook()) << "cycle " << cycle;
        }
        wrong = callers.wrong();
    }
    // Every caller has left: the retired trampolines can go.
    hooking::ReleaseRetiredTrampolines();
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(cyclesWithCallbacks, kCycles / 2) << "the callers hardly ever ran into the hook";
    EXPECT_EQ(std::memcmp(before, reinterpret_cast<const void*>(target), sizeof before), 0);
    testing::Test::RecordProperty("late_callbacks", static_cast<int>(LateCallbacks.load()));
}

TEST(ConcurrentHooking, HotPatch) { HookAndUnhookRepeatedly<TimesThree>(HotPatchable); }

TEST(ConcurrentHooking, AtomicEightByteWrite) { HookAndUnhookRepeatedly<Plus256>(SingleInstruction); }

TEST(ConcurrentHooking, TwoStepWriteAcrossACacheLine) { HookAndUnhookRepeatedly<Plus512>(CrossesLineSingle); }

}  // namespace
