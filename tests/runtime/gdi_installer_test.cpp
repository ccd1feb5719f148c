// InstallGdiHooks on this program's own import table: the exact log, the hooks in hooking order, the
// twelve gdi32 pointers, the import entries while hooked and after the hooks are deleted, and memory
// that runs out while the hooks are made.
//
// Built twice: once importing all twelve functions by name, as the game does, and once
// (RUNTIME_PARTIAL_GDI_IMPORTS) without TextOutW and GetGlyphOutlineA.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "gdi_imports.h"
#include "import_slots.h"
#include "runtime/base/hook_lists.h"
#include "runtime/base/log.h"
#include "text/font_hooks.h"
#include "text/gdi_functions.h"
#include "text/gdi_installer.h"
#include "text/gdi_pointers.h"
#include "text/text_hooks.h"

constexpr bool AllImported = [] {
    for (const GdiFunction& f : GdiFunctions) {
        if (!ImportsGdiFunction(f.name)) return false;
    }
    return true;
}();

// ----- allocation failure, armed by a log line -----

namespace {

// Allocations on this thread that still succeed before one fails; below 0, none fails. One failure
// disarms it, so that the installer's own handling of the failure has memory.
thread_local long AllocationsLeft = -1;
thread_local bool InLogSink = false;

}  // namespace

void* operator new(std::size_t size) {
    if (!InLogSink && AllocationsLeft >= 0 && AllocationsLeft-- == 0) {
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace {

std::vector<std::wstring> Lines;
std::wstring ArmingLine;   // the line after which allocations are counted
long AllocationsAfterArming = 0;

void Collect(const wchar_t* line, std::size_t length) noexcept {
    InLogSink = true;
    try {
        Lines.emplace_back(line, length);
        if (!ArmingLine.empty() && Lines.back() == ArmingLine) AllocationsLeft = AllocationsAfterArming;
    } catch (...) {
    }
    InLogSink = false;
}

// ----- the twelve functions, in hooking order -----

template <typename F>
std::uint64_t AddressOf(F* function) {
    return reinterpret_cast<std::uintptr_t>(function);
}

struct GdiHook {
    const char* name;
    std::uint64_t callback;
    void* (*pointer)();  // reads the function's gdi32 pointer
    std::uint64_t* savedEntry;
    bool imported;  // by this program
};

#define HOOK(name, lookUp, hooking)                                                                        \
    GdiHook{#name, AddressOf(&Hook##name), [] { return reinterpret_cast<void*>(pfn##name); }, &IatOriginal##name, \
            ImportsGdiFunction(#name)},
const GdiHook InListOrder[] = {VORNIDE_GDI_FUNCTIONS(HOOK)};
#undef HOOK
constexpr std::size_t HookCount = GdiFunctionCount;

// In hooking order.
const std::array<GdiHook, HookCount> Hooks = [] {
    std::array<GdiHook, HookCount> inOrder{};
    for (std::size_t k = 0; k < HookCount; ++k) inOrder[k] = InListOrder[GdiHookingOrder[k]];
    return inOrder;
}();

std::wstring Wide(const char* ascii) { return std::wstring(ascii, ascii + std::strlen(ascii)); }
std::wstring Succeeded(const GdiHook& f) { return L"-> " + Wide(f.name) + L" hooked successfully."; }
std::wstring NotInImports(const GdiHook& f) {
    return L"-> " + Wide(f.name) + L" hook FAILED (Not in IAT, but will be handled).";
}
const std::wstring HookingLine = L"Hooking functions in '" RUNTIME_EXE_NAME L"' for module 'gdi32.dll'...";
const std::wstring Finished = L"Initialization finished.";

// The first lines of every run. "Mode" carries a value of the build's choosing, taken from the log.
std::vector<std::wstring> Opening(const std::vector<std::wstring>& logged) {
    std::wstring mode = logged.size() > 1 ? logged[1] : L"";
    EXPECT_EQ(mode.rfind(L"Mode: ", 0), 0u) << "no mode line";
    EXPECT_GT(mode.size(), 6u);
#ifdef NDEBUG
    const wchar_t* debug = L"Debug: false";
#else
    const wchar_t* debug = L"Debug: true";
#endif
    return {L"Glyphora DLL Injected. Initializing (Robust Architecture)...", mode, debug,
            L"Loaded 2999 character mappings.", HookingLine};
}

// Every import entry leads to its callback when the function is among the first `hooked` in hooking
// order, and to gdi32 otherwise; the saved entries hold gdi32's address exactly for the hooked ones.
void ExpectImportsHooked(std::size_t hooked) {
    for (std::size_t i = 0; i < HookCount; ++i) {
        const GdiHook& f = Hooks[i];
        SCOPED_TRACE(f.name);
        void** slot = GdiImportSlot(f.name);
        if (!f.imported) {
            EXPECT_EQ(slot, nullptr) << "this program should not import it";
            EXPECT_EQ(*f.savedEntry, 0u);
            continue;
        }
        ASSERT_NE(slot, nullptr);
        const bool isHooked = i < hooked;
        EXPECT_EQ(AddressOf(*slot), isHooked ? f.callback : AddressOf(GdiExport(f.name)));
        EXPECT_EQ(*f.savedEntry, isHooked ? AddressOf(GdiExport(f.name)) : 0u);
    }
}

class GdiInstaller : public ::testing::Test {
protected:
    void SetUp() override {
        previousSink_ = SetLogSink(&Collect);
        Lines.clear();
        ExpectImportsHooked(0);
    }
    void TearDown() override {
        AllocationsLeft = -1;
        ArmingLine.clear();
        RemoveAll();
        SetLogSink(previousSink_);
    }
    static void RemoveAll() {
        for (auto& hook : GdiIatHooks) hook.reset();
        GdiIatHooks.clear();
        ExpectImportsHooked(0);
    }

private:
    LogSink previousSink_ = nullptr;
};

TEST_F(GdiInstaller, HooksEveryImportedFunctionInHookingOrder) {
    InstallGdiHooks();

    std::vector<std::wstring> expected = Opening(Lines);
    std::vector<std::size_t> imported;
    for (std::size_t i = 0; i < HookCount; ++i) {
        expected.push_back(Hooks[i].imported ? Succeeded(Hooks[i]) : NotInImports(Hooks[i]));
        if (Hooks[i].imported) imported.push_back(i);
    }
    expected.push_back(Finished);
    EXPECT_EQ(Lines, expected);

    for (const GdiHook& f : Hooks) {
        EXPECT_NE(f.pointer(), nullptr) << f.name;
        EXPECT_EQ(f.pointer(), GdiExport(f.name)) << f.name;
    }
    ASSERT_EQ(GdiIatHooks.size(), imported.size());
    for (const auto& hook : GdiIatHooks) EXPECT_TRUE(hook->isHooked());
    if (AllImported) ExpectImportsHooked(HookCount);

    // The list is in hooking order: deleting its hooks one by one gives the entries back in that order.
    for (std::size_t k = 0; k < imported.size(); ++k) {
        const GdiHook& f = Hooks[imported[k]];
        SCOPED_TRACE(f.name);
        GdiIatHooks[k].reset();
        EXPECT_EQ(*GdiImportSlot(f.name), GdiExport(f.name));
        EXPECT_EQ(*f.savedEntry, 0u);
        if (k + 1 < imported.size()) {
            const GdiHook& next = Hooks[imported[k + 1]];
            EXPECT_EQ(AddressOf(*GdiImportSlot(next.name)), next.callback);
        }
    }
    // The pointers are not the installer's to take back.
    for (const GdiHook& f : Hooks) EXPECT_EQ(f.pointer(), GdiExport(f.name)) << f.name;
}

#ifndef RUNTIME_PARTIAL_GDI_IMPORTS

TEST_F(GdiInstaller, AnExceptionWhileTheFourthFunctionIsHandledStopsTheHooking) {
    // The third hook goes into the list without an allocation, so the first one that fails is the
    // fourth function's.
    GdiIatHooks.reserve(HookCount);
    ArmingLine = Succeeded(Hooks[2]);
    AllocationsAfterArming = 0;
    InstallGdiHooks();

    std::vector<std::wstring> expected = Opening(Lines);
    for (std::size_t i = 0; i < 3; ++i) expected.push_back(Succeeded(Hooks[i]));
    expected.push_back(L"An exception occurred during hooking: std::bad_alloc");
    expected.push_back(Finished);
    EXPECT_EQ(Lines, expected);
    ASSERT_EQ(GdiIatHooks.size(), 3u);
    for (const auto& hook : GdiIatHooks) EXPECT_TRUE(hook->isHooked());
    ExpectImportsHooked(3);
    for (const GdiHook& f : Hooks) EXPECT_EQ(f.pointer(), GdiExport(f.name)) << f.name;
}

// Each allocation of the hooking part fails in turn. Whatever fails, the hooks in the list are
// installed and are the first ones in hooking order, every other entry leads to gdi32 (a hook that
// installed but could not be stored is taken away again), and the log says so and finishes.
TEST_F(GdiInstaller, MemoryRunningOutAtAnyStepLeavesOnlyStoredHooks) {
    long failures = 0;
    long unstored = 0;  // runs in which a hook was reported but could not be stored
    for (long allowed = 0;; ++allowed) {
        ASSERT_LT(allowed, 5000);
        SCOPED_TRACE(allowed);
        // An empty list grows as hooks come, so its growth fails in some runs too.
        GdiIatHooks.clear();
        GdiIatHooks.shrink_to_fit();
        Lines.clear();
        ArmingLine = HookingLine;
        AllocationsAfterArming = allowed;
        InstallGdiHooks();
        const bool failed = AllocationsLeft < 0;
        AllocationsLeft = -1;
        ArmingLine.clear();

        const std::size_t stored = GdiIatHooks.size();
        for (const auto& hook : GdiIatHooks) EXPECT_TRUE(hook->isHooked());
        ExpectImportsHooked(stored);
        std::vector<std::wstring> expected = Opening(Lines);
        if (!failed) {
            for (const GdiHook& f : Hooks) expected.push_back(Succeeded(f));
            expected.push_back(Finished);
            EXPECT_EQ(Lines, expected);
            EXPECT_EQ(stored, HookCount);
            break;
        }
        ++failures;
        const std::size_t reported = Lines.size() >= expected.size() + 2 ? Lines.size() - expected.size() - 2 : 0;
        EXPECT_TRUE(reported == stored || reported == stored + 1) << reported << " reported, " << stored << " stored";
        if (reported == stored + 1) ++unstored;
        for (std::size_t i = 0; i < reported && i < HookCount; ++i) expected.push_back(Succeeded(Hooks[i]));
        expected.push_back(L"An exception occurred during hooking: std::bad_alloc");
        expected.push_back(Finished);
        EXPECT_EQ(Lines, expected);
        RemoveAll();
        if (HasFailure()) break;
    }
    EXPECT_GE(failures, static_cast<long>(HookCount));
    EXPECT_GT(unstored, 0);
    std::printf("%ld allocations failed in turn, %ld after a hook had installed\n", failures, unstored);
}

#endif

}  // namespace
