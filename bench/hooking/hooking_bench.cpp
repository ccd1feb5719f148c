// Hooking benchmarks (Windows, run under Wine), one line per figure:
//   1. What a detour adds to a call: a tiny function called directly, and hooked with a callback
//      that calls on through the trampoline, for a hot patch and for a moved prologue.
//   2. hook() + unHook() of one detour (and the release of its retired trampoline): hot patch, moved
//      prologue, and kernel32!CreateFileA.
//   3. The six detours that attach installs, installed and removed together.
//   4. hook() + unHook() of one import-table entry of this program.
#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../../tests/hooking/fixtures.h"
#include "../windows_timing.h"
#include "hooking/hook_kit.h"
#include "hooking/trampoline_memory.h"

namespace {

std::uint64_t Trampoline = 0;
volatile int Sink = 0;

int __attribute__((fastcall)) PassOn(int x) {
    return reinterpret_cast<FastFn>(static_cast<std::uintptr_t>(Trampoline))(x);
}

HANDLE WINAPI PassOnCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD disposition, DWORD flags, HANDLE templateFile) {
    return reinterpret_cast<decltype(&CreateFileA)>(static_cast<std::uintptr_t>(Trampoline))(
        name, access, share, security, disposition, flags, templateFile);
}

HGDIOBJ WINAPI FakeStockObject(int) { return nullptr; }

double CallNanoseconds(FastFn fn) {
    return 1e9 * MedianSeconds(15, 200000, [fn](int i) { Sink = Sink + fn(i); });
}

void CallCost(const char* label, FastFn fn) {
    const double direct = CallNanoseconds(fn);
    PLH::x86Detour detour(AddressOf(fn), reinterpret_cast<std::uintptr_t>(&PassOn), &Trampoline);
    if (!detour.hook()) {
        std::printf("call, %s: not hooked\n", label);
        return;
    }
    const double hooked = CallNanoseconds(fn);
    detour.unHook();
    std::printf("call, %-14s direct %6.2f ns, hooked %6.2f ns, added %6.2f ns\n", label, direct, hooked,
                hooked - direct);
}

void HookCost(const char* label, std::uintptr_t target, std::uintptr_t callback) {
    PLH::x86Detour detour(target, callback, &Trampoline);
    // The release of the retired trampoline counts too: nothing else runs here.
    const double seconds = MedianSeconds(9, 200, [&detour](int) {
        detour.hook();
        detour.unHook();
        hooking::ReleaseRetiredTrampolines();
    });
    std::printf("hook + unHook, %-22s %8.2f us\n", label, seconds * 1e6);
}

}  // namespace

int main() {
    CallCost("hot patch:", HotPatchable);
    CallCost("moved code:", PlainFrame);

    HookCost("hot patch:", AddressOf(HotPatchable), reinterpret_cast<std::uintptr_t>(&PassOn));
    HookCost("moved code:", AddressOf(PlainFrame), reinterpret_cast<std::uintptr_t>(&PassOn));
    HookCost("kernel32!CreateFileA:", ExportAddress(L"kernel32.dll", "CreateFileA"),
             reinterpret_cast<std::uintptr_t>(&PassOnCreateFileA));

    struct Target {
        const wchar_t* module;
        const char* name;
    };
    const Target six[] = {{L"kernel32.dll", "CreateFileA"}, {L"kernel32.dll", "SetFilePointer"},
                          {L"kernel32.dll", "ReadFile"},    {L"kernel32.dll", "CloseHandle"},
                          {L"user32.dll", "SetWindowTextA"}, {L"user32.dll", "CreateWindowExA"}};
    std::uint64_t trampolines[6] = {};
    const double sixSeconds = MedianSeconds(9, 50, [&](int) {
        std::vector<std::unique_ptr<PLH::x86Detour>> detours;
        for (std::size_t i = 0; i < 6; ++i) {
            detours.push_back(std::make_unique<PLH::x86Detour>(
                ExportAddress(six[i].module, six[i].name), reinterpret_cast<std::uintptr_t>(&PassOnCreateFileA),
                &trampolines[i]));
            detours.back()->hook();
        }
        for (std::size_t i = detours.size(); i-- > 0;) {
            detours[i]->unHook();
        }
    });
    std::printf("six attach detours, installed and removed: %8.2f us\n", sixSeconds * 1e6);

    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring module(path);
    module = module.substr(module.find_last_of(L"\\/") + 1);
    std::uint64_t saved = 0;
    PLH::IatHook entry("gdi32.dll", "GetStockObject", reinterpret_cast<std::uintptr_t>(&FakeStockObject), &saved,
                       module);
    const double entrySeconds = MedianSeconds(9, 200, [&entry](int) {
        entry.hook();
        entry.unHook();
    });
    std::printf("hook + unHook, import entry:           %8.2f us\n", entrySeconds * 1e6);
    Sink = Sink + (GetStockObject(WHITE_BRUSH) != nullptr ? 1 : 0);
    return 0;
}
