// Detours on the system's own functions, the way the library uses them: the four file functions
// and the two window functions (hot-patchable under Wine), and a gdi32 function whose prologue has
// to be moved into a trampoline.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "hooking/hook_kit.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the code bytes at an address, so a function's start can be compared before a hook and
// after its removal.
Bytes BytesAt(std::uintptr_t address, std::size_t size) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(address);
    return Bytes(p, p + size);
}

// Returns 0 when GetProcAddress finds nothing.
std::uintptr_t Export(const wchar_t* module, const char* name) {
    return reinterpret_cast<std::uintptr_t>(GetProcAddress(GetModuleHandleW(module), name));
}

// Turns a trampoline variable, 64 bits wide as the kit fills it, into a callable pointer by way of
// uintptr_t.
template <typename F>
F Via(std::uint64_t trampoline) {
    return reinterpret_cast<F>(static_cast<std::uintptr_t>(trampoline));
}

// Trampoline variables: each detour writes into one the address through which its original code
// can be called, and the tests expect 0 there after unHook.
std::uint64_t RealCreateFileA = 0, RealSetFilePointer = 0, RealReadFile = 0, RealCloseHandle = 0;
std::uint64_t RealSetWindowTextA = 0, RealCreateWindowExA = 0, RealTextOutA = 0;
// Run counts for each callback, read to tell whether calls passed through a hook.
int CreateFileRuns = 0, SetFilePointerRuns = 0, ReadFileRuns = 0, CloseHandleRuns = 0;
int SetWindowTextRuns = 0, CreateWindowRuns = 0, TextOutRuns = 0;

// Each Count callback bumps its counter and then calls the original through its trampoline with
// the arguments unchanged, so results match an unhooked call.
HANDLE WINAPI CountCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                               DWORD disposition, DWORD flags, HANDLE templateFile) {
    ++CreateFileRuns;
    return Via<decltype(&CreateFileA)>(RealCreateFileA)(name, access, share, security, disposition, flags,
                                                        templateFile);
}

DWORD WINAPI CountSetFilePointer(HANDLE file, LONG distance, PLONG high, DWORD method) {
    ++SetFilePointerRuns;
    return Via<decltype(&SetFilePointer)>(RealSetFilePointer)(file, distance, high, method);
}

BOOL WINAPI CountReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped) {
    ++ReadFileRuns;
    return Via<decltype(&ReadFile)>(RealReadFile)(file, buffer, size, read, overlapped);
}

BOOL WINAPI CountCloseHandle(HANDLE handle) {
    ++CloseHandleRuns;
    return Via<decltype(&CloseHandle)>(RealCloseHandle)(handle);
}

// Replaces every title.
BOOL WINAPI RetitleSetWindowTextA(HWND window, LPCSTR) {
    ++SetWindowTextRuns;
    // Whatever title was asked for, the window gets "replaced".
    return Via<decltype(&SetWindowTextA)>(RealSetWindowTextA)(window, "replaced");
}

// Creates the window through the trampoline with the title "created" in place of the one asked
// for, so TitleOf shows whether the hook ran.
HWND WINAPI RetitleCreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR, DWORD style, int x, int y, int width,
                                   int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
    ++CreateWindowRuns;
    return Via<decltype(&CreateWindowExA)>(RealCreateWindowExA)(exStyle, className, "created", style, x, y, width,
                                                                height, parent, menu, instance, param);
}

BOOL WINAPI CountTextOutA(HDC dc, int x, int y, LPCSTR text, int count) {
    ++TextOutRuns;
    return Via<decltype(&TextOutA)>(RealTextOutA)(dc, x, y, text, count);
}

// One function to detour: its module and export, the callback, and the variable for the
// trampoline.
struct Target {
    const wchar_t* module;
    const char* name;
    void* callback;
    std::uint64_t* trampoline;
};

// Indices here match those of the detours and saved bytes in
// TheSixFunctionsHookedCalledAndRestored, which unhooks them from last to first.
const Target kSixTargets[] = {
    {L"kernel32.dll", "CreateFileA", reinterpret_cast<void*>(&CountCreateFileA), &RealCreateFileA},
    {L"kernel32.dll", "SetFilePointer", reinterpret_cast<void*>(&CountSetFilePointer), &RealSetFilePointer},
    {L"kernel32.dll", "ReadFile", reinterpret_cast<void*>(&CountReadFile), &RealReadFile},
    {L"kernel32.dll", "CloseHandle", reinterpret_cast<void*>(&CountCloseHandle), &RealCloseHandle},
    {L"user32.dll", "SetWindowTextA", reinterpret_cast<void*>(&RetitleSetWindowTextA), &RealSetWindowTextA},
    {L"user32.dll", "CreateWindowExA", reinterpret_cast<void*>(&RetitleCreateWindowExA), &RealCreateWindowExA},
};

std::string OwnPath() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    return path;
}

// GetWindowTextA writes at most 63 characters and a terminator into the 64-byte buffer; every
// title used here is shorter.
std::string TitleOf(HWND window) {
    char title[64] = {};
    GetWindowTextA(window, title, sizeof title);
    return title;
}

// Opens this program's file, seeks, reads two bytes ("MZ"), closes it; makes a window and retitles it.
struct Outcome {
    // True only when the seek, read and close all succeed and the bytes are "MZ".
    bool read = false;
    // Empty when the window could not be made.
    std::string created, retitled;
};

Outcome UseTheSixFunctions() {
    Outcome outcome;
    HANDLE file = CreateFileA(OwnPath().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        char magic[2] = {};
        DWORD read = 0;
        // The && chain stops at the first failure, so ReadFile runs only after a seek that
        // returned offset 0.
        outcome.read = SetFilePointer(file, 0, nullptr, FILE_BEGIN) == 0 && ReadFile(file, magic, 2, &read, nullptr) &&
                       read == 2 && magic[0] == 'M' && magic[1] == 'Z';
        // CloseHandle comes first, so the handle is closed even when reading failed.
        outcome.read = CloseHandle(file) && outcome.read;
    }
    // A STATIC window shows its window name as its text, so the title reveals whether
    // CreateWindowExA's callback swapped it.
    HWND window = CreateWindowExA(0, "STATIC", "asked", WS_OVERLAPPED, 0, 0, 100, 100, nullptr, nullptr, nullptr,
                                  nullptr);
    if (window != nullptr) {
        outcome.created = TitleOf(window);
        SetWindowTextA(window, "asked again");
        outcome.retitled = TitleOf(window);
        DestroyWindow(window);
    }
    return outcome;
}

TEST(SystemDetour, TheSixFunctionsHookedCalledAndRestored) {
    std::vector<Bytes> before;
    std::vector<std::unique_ptr<PLH::x86Detour>> detours;
    for (const Target& t : kSixTargets) {
        const std::uintptr_t address = Export(t.module, t.name);
        ASSERT_NE(address, 0u) << t.name;
        // Sixteen bytes are saved before any patch, to be compared after unhooking.
        before.push_back(BytesAt(address, 16));
        // All six detours are built before any is hooked.
        detours.push_back(
            std::make_unique<PLH::x86Detour>(address, reinterpret_cast<std::uintptr_t>(t.callback), t.trampoline));
    }
    for (std::size_t i = 0; i < detours.size(); ++i) {
        ASSERT_TRUE(detours[i]->hook()) << kSixTargets[i].name;
        // Under Wine all six start with mov edi,edi after padding: the trampoline is the third byte.
        EXPECT_EQ(*kSixTargets[i].trampoline, Export(kSixTargets[i].module, kSixTargets[i].name) + 2)
            << kSixTargets[i].name;
    }

    Outcome hooked = UseTheSixFunctions();
    EXPECT_TRUE(hooked.read);
    EXPECT_EQ(hooked.created, "created");
    EXPECT_EQ(hooked.retitled, "replaced");
    // At least one run each is required, not an exact count.
    EXPECT_GE(CreateFileRuns, 1);
    EXPECT_GE(SetFilePointerRuns, 1);
    EXPECT_GE(ReadFileRuns, 1);
    EXPECT_GE(CloseHandleRuns, 1);
    EXPECT_GE(SetWindowTextRuns, 1);
    EXPECT_GE(CreateWindowRuns, 1);

    // Taken off in the reverse order, as at unload.
    for (std::size_t i = detours.size(); i-- > 0;) {
        EXPECT_TRUE(detours[i]->unHook()) << kSixTargets[i].name;
        // unHook clears the trampoline variable.
        EXPECT_EQ(*kSixTargets[i].trampoline, 0u);
        EXPECT_EQ(BytesAt(Export(kSixTargets[i].module, kSixTargets[i].name), 16), before[i]) << kSixTargets[i].name;
    }
    // Counts taken after every detour is off; the unhooked run must leave them unchanged.
    const int runs[] = {CreateFileRuns, SetFilePointerRuns, ReadFileRuns, CloseHandleRuns, SetWindowTextRuns,
                        CreateWindowRuns};
    Outcome unhooked = UseTheSixFunctions();
    EXPECT_TRUE(unhooked.read);
    EXPECT_EQ(unhooked.created, "asked");
    EXPECT_EQ(unhooked.retitled, "asked again");
    const int after[] = {CreateFileRuns, SetFilePointerRuns, ReadFileRuns, CloseHandleRuns, SetWindowTextRuns,
                         CreateWindowRuns};
    // Equal counts show that no callback ran after removal.
    EXPECT_TRUE(std::equal(std::begin(runs), std::end(runs), std::begin(after)));
}

// The callback passes the error code set by the real CreateFileA back to the caller.
TEST(SystemDetour, CreateFileAErrorsPassThrough) {
    PLH::x86Detour detour(Export(L"kernel32.dll", "CreateFileA"), reinterpret_cast<std::uintptr_t>(&CountCreateFileA),
                          &RealCreateFileA);
    ASSERT_TRUE(detour.hook());
    const int runs = CreateFileRuns;
    // Cleared first, so the code read afterwards comes from this call.
    SetLastError(0);
    HANDLE file = CreateFileA("C:\\no such folder\\no such file.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    const DWORD error = GetLastError();
    EXPECT_EQ(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // Exactly one callback run for the one call.
    EXPECT_EQ(CreateFileRuns, runs + 1);
}

// gdi32!TextOutA has no hot-patch prologue under Wine: its first instructions are moved.
TEST(SystemDetour, MovedPrologueOfTextOutA) {
    const std::uintptr_t address = Export(L"gdi32.dll", "TextOutA");
    ASSERT_NE(address, 0u);
    const Bytes before = BytesAt(address, 16);
    // A memory DC gives TextOutA something to draw on without a window.
    HDC dc = CreateCompatibleDC(nullptr);
    ASSERT_NE(dc, nullptr);
    {
        PLH::x86Detour detour(address, reinterpret_cast<std::uintptr_t>(&CountTextOutA), &RealTextOutA);
        ASSERT_TRUE(detour.hook());
        // A trampoline other than the third byte shows that the copied-prologue path was taken
        // rather than the hot-patch one.
        EXPECT_NE(RealTextOutA, address + 2);
        EXPECT_TRUE(TextOutA(dc, 0, 0, "abc", 3));
        EXPECT_EQ(TextOutRuns, 1);
    }
    // The detour's destructor at the end of the block unhooked it and zeroed the variable.
    EXPECT_EQ(RealTextOutA, 0u);
    EXPECT_EQ(BytesAt(address, 16), before);
    EXPECT_TRUE(TextOutA(dc, 0, 0, "abc", 3));
    // Still 1: the restored TextOutA no longer reaches the callback.
    EXPECT_EQ(TextOutRuns, 1);
    DeleteDC(dc);
}

// The kit itself calls FlushInstructionCache (hot-patchable) and GetCurrentProcess (a moved
// prologue under Wine) right after it writes a patch: hooking them shows that a callback running
// the moment the patch is live already finds its trampoline in the variable.
std::uint64_t RealFlushInstructionCache = 0, RealGetCurrentProcess = 0;
// The trampoline variable's value as seen by the first callback run.
std::uint64_t FirstSeen = 0;
// Shared by both watchers and reset for each target.
int WatchRuns = 0;

BOOL WINAPI WatchFlushInstructionCache(HANDLE process, LPCVOID address, SIZE_T size) {
    // The post-increment tests the old count, so only the first run records the variable.
    if (WatchRuns++ == 0) {
        FirstSeen = RealFlushInstructionCache;
    }
    return Via<decltype(&FlushInstructionCache)>(RealFlushInstructionCache)(process, address, size);
}

HANDLE WINAPI WatchGetCurrentProcess() {
    if (WatchRuns++ == 0) {
        FirstSeen = RealGetCurrentProcess;
    }
    return Via<decltype(&GetCurrentProcess)>(RealGetCurrentProcess)();
}

TEST(SystemDetour, TrampolineIsInPlaceWhenThePatchGoesLive) {
    const Target targets[] = {
        {L"kernel32.dll", "FlushInstructionCache", reinterpret_cast<void*>(&WatchFlushInstructionCache),
         &RealFlushInstructionCache},
        {L"kernel32.dll", "GetCurrentProcess", reinterpret_cast<void*>(&WatchGetCurrentProcess),
         &RealGetCurrentProcess},
    };
    // Each target is hooked, checked and removed in turn, so only one watcher is live at a time.
    for (const Target& t : targets) {
        WatchRuns = 0;
        FirstSeen = 0;
        const std::uintptr_t address = Export(t.module, t.name);
        PLH::x86Detour detour(address, reinterpret_cast<std::uintptr_t>(t.callback), t.trampoline);
        ASSERT_TRUE(detour.hook()) << t.name;
        // The kit's own call after writing the patch must have reached the callback.
        EXPECT_GE(WatchRuns, 1) << t.name << ": the kit did not call it after patching";
        // The value seen at the first run equals the final trampoline, so the variable was filled
        // before the patch went live.
        EXPECT_EQ(FirstSeen, *t.trampoline) << t.name;
        // Nonzero rules out the case where both values are simply still 0.
        EXPECT_NE(FirstSeen, 0u) << t.name;
        EXPECT_TRUE(detour.unHook()) << t.name;
    }
}

}  // namespace
