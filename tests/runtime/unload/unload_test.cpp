// Freeing Vornide.dll at any moment while the game's threads are busy in the functions it hooks: a call that
// waits inside the platform for longer than unload waits (passed on by a hook, or made by one that must come
// back), file I/O on many threads while the library comes and goes on functions that another tool has already
// patched, and virtual handles that the game closes late.
//
// The program runs in its own game folder: Vornide.dll beside it, data\disk.bin only on disk, and
// data\packaged.txt both on disk and in Quillmere_cn.bin (built for that DLL by the test fixture).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "hooking/trampoline_code.h"
#include "import_slots.h"

namespace {

const char PackagedText[] = "the translated file from the package\n";
const char DiskText[] = "the game's own file on disk\n";
constexpr DWORD DiskSize = 65536;

std::wstring GameFolder() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder = path;
    return folder.substr(0, folder.find_last_of(L'\\'));
}

std::string GamePath(const char* relative) {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder = path;
    return folder.substr(0, folder.find_last_of('\\') + 1) + relative;
}

const std::wstring PatchPath = GameFolder() + L"\\Vornide.dll";

HMODULE LoadPatch() { return LoadLibraryW(PatchPath.c_str()); }

bool ModuleGone(const wchar_t* path) {
    for (int waited = 0; GetModuleHandleW(path) != nullptr; waited += 2) {
        if (waited > 10000) return false;
        Sleep(2);
    }
    return true;
}

// The start-up thread holds a reference of its own, so the library goes once that thread has ended.
bool PatchGone() { return ModuleGone(PatchPath.c_str()); }

// disk.bin: lines of eight bytes, each its own offset in seven hexadecimal digits.
bool IsDiskContent(DWORD offset, const char* bytes, DWORD count) {
    for (DWORD i = 0; i < count; ++i) {
        const DWORD at = offset + i;
        char line[9];
        std::snprintf(line, sizeof line, "%07lx\n", static_cast<unsigned long>(at & ~7u));
        if (bytes[i] != line[at & 7]) return false;
    }
    return true;
}

HANDLE OpenForReading(const std::string& path) {
    return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

// Whether the next read of the handle gives disk.bin's first line.
bool ReadsDiskStart(HANDLE file) {
    char head[8] = {};
    DWORD got = 0;
    return ReadFile(file, head, sizeof head, &got, nullptr) && got == sizeof head && IsDiskContent(0, head, got);
}

// A short text file's contents, as one ReadFile gives them.
std::string ReadText(HANDLE file) {
    char text[64] = {};
    DWORD got = 0;
    return ReadFile(file, text, sizeof text - 1, &got, nullptr) ? std::string(text, got) : "(read failed)";
}

// ----- a call still inside the platform when the library is freed -----
//
// A game thread's call went into a hook, and what runs now is the platform: the real function that the hook
// passed the call on to, or a platform call that the hook makes and must come back from. It waits there (for a
// pipe's writer, for a busy window's thread, for a window procedure, for another tool's hook inside gdi32, for
// the loader lock that the unload holds) while the library is freed. Once the library has gone, the range that
// its image took is reserved, so that a return into its code faults rather than running whatever is mapped
// there next; only then does the wait end, unless the row ends it after a fixed time.

const char GameTitle[] = "\x83\x4E\x83\x43\x83\x8B\x83\x7E\x83\x41\x81\x40\x91\xCC\x8C\xB1\x94\xC5";
const wchar_t TranslatedTitle[] = L"Quillmere Orrison \u7FFB\u8BD1\u8865\u4E01";

// How long a blocked call waits: a fixed time, or (0) until Release.
class Wait {
public:
    explicit Wait(DWORD milliseconds) : milliseconds_(milliseconds) {}
    ~Wait() { CloseHandle(released_); }
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;
    void Until() const {
        if (milliseconds_ != 0) {
            Sleep(milliseconds_);
        } else {
            WaitForSingleObject(released_, INFINITE);
        }
    }
    void Release() const { SetEvent(released_); }

private:
    DWORD milliseconds_;
    HANDLE released_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

// The range that the library's image took, held from the moment the library has gone to the end of the row: every
// part that is still free is reserved, so that a return into the library's code faults rather than running
// whatever is mapped there next. The game's other threads and the platform go on allocating while the library goes,
// and may have taken a part first (a heap block at the old base): that part must not be executable, so that a
// return there faults too.
class HeldRange {
public:
    HeldRange() = default;
    HeldRange(const HeldRange&) = delete;
    HeldRange& operator=(const HeldRange&) = delete;
    ~HeldRange() {
        if (end_ != 0) ExpectNoExecutablePart();
        for (void* part : reserved_) VirtualFree(part, 0, MEM_RELEASE);
    }

    bool held() const { return end_ != 0; }

    void Hold(std::uintptr_t first, std::uintptr_t size) {
        first_ = first;
        end_ = first + size;
        SYSTEM_INFO system;
        GetSystemInfo(&system);
        const std::uintptr_t granularity = system.dwAllocationGranularity;
        bool again = false;
        for (std::uintptr_t at = first_; at < end_;) {
            MEMORY_BASIC_INFORMATION region = {};
            ASSERT_NE(VirtualQuery(reinterpret_cast<void*>(at), &region, sizeof region), 0u);
            const auto regionBase = reinterpret_cast<std::uintptr_t>(region.BaseAddress);
            const std::uintptr_t regionEnd = std::min<std::uintptr_t>(end_, regionBase + region.RegionSize);
            // A reservation starts on the allocation granularity; a free tail of another allocation's first block
            // below that can be taken by no one.
            const std::uintptr_t from = (at + granularity - 1) & ~(granularity - 1);
            if (region.State == MEM_FREE && from < regionEnd) {
                void* part = VirtualAlloc(reinterpret_cast<void*>(from), regionEnd - from, MEM_RESERVE, PAGE_NOACCESS);
                if (part == nullptr && !again) {
                    again = true;  // taken meanwhile: look at it once more
                    continue;
                }
                EXPECT_NE(part, nullptr) << "part of the library's former range cannot be reserved";
                if (part != nullptr) reserved_.push_back(part);
            }
            again = false;
            at = regionEnd;
        }
        ExpectNoExecutablePart();
    }

private:
    void ExpectNoExecutablePart() const {
        constexpr DWORD executable = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
        for (std::uintptr_t at = first_; at < end_;) {
            MEMORY_BASIC_INFORMATION region = {};
            if (VirtualQuery(reinterpret_cast<void*>(at), &region, sizeof region) == 0) break;
            if (region.State == MEM_COMMIT && (region.Protect & executable) != 0) {
                char module[MAX_PATH] = "not an image";
                if (region.Type == MEM_IMAGE) {
                    GetModuleFileNameA(static_cast<HMODULE>(region.AllocationBase), module, MAX_PATH);
                }
                ADD_FAILURE() << "executable memory at " << region.BaseAddress << " in the library's former range ("
                              << module << ", type " << std::hex << region.Type << ", protection " << region.Protect
                              << ")";
            }
            at = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
        }
    }

    std::uintptr_t first_ = 0;
    std::uintptr_t end_ = 0;
    std::vector<void*> reserved_;
};

// Frees the library (the patch, or another tool) and holds the range it took once it has gone.
void FreeAndHoldItsRange(HMODULE library, HeldRange& held) {
    const auto* image = reinterpret_cast<const BYTE*>(library);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        image + reinterpret_cast<const IMAGE_DOS_HEADER*>(image)->e_lfanew);
    const SIZE_T size = nt->OptionalHeader.SizeOfImage;
    wchar_t path[MAX_PATH] = {};
    ASSERT_NE(GetModuleFileNameW(library, path, MAX_PATH), 0u);
    EXPECT_TRUE(FreeLibrary(library));
    ASSERT_TRUE(ModuleGone(path));
    held.Hold(reinterpret_cast<std::uintptr_t>(library), size);
}

// Runs `call` on a thread of its own, then frees the library once `entered` says the call is where it waits,
// ends the wait, and joins the thread.
template <typename Call>
void FreeWhileCallWaits(HMODULE patch, const Wait& wait, HeldRange& held, const std::atomic<bool>& entered, Call call) {
    std::thread caller(call);
    while (!entered) Sleep(1);
    Sleep(100);
    FreeAndHoldItsRange(patch, held);
    wait.Release();
    caller.join();
}

// A ReadFile on an empty pipe: the caller sits in the real ReadFile until the writer writes.
void ReadFromAPipe(HMODULE patch, const Wait& wait, HeldRange& held) {
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    // Running before FreeLibrary takes the loader lock: a thread that is still starting waits for it.
    std::atomic<bool> writing{false};
    std::thread writer([&] {
        writing = true;
        wait.Until();
        DWORD written = 0;
        WriteFile(writeEnd, "x", 1, &written, nullptr);
    });
    while (!writing) Sleep(1);
    std::atomic<bool> entered{false};
    char got = 0;
    DWORD count = 0;
    BOOL result = FALSE;
    FreeWhileCallWaits(patch, wait, held, entered, [&] {
        entered = true;
        result = ReadFile(readEnd, &got, 1, &count, nullptr);
    });
    writer.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(got, 'x');
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
}

LRESULT CALLBACK PlainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcA(window, message, wParam, lParam);
}

void RegisterWindowClass(const char* name, WNDPROC procedure) {
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = name;
    RegisterClassA(&windowClass);
}

HWND CreatePlainWindow(const char* title) {
    // Once per process, and finished before any thread creates a window: under Wine, a thread whose
    // RegisterClassA finds the class registered by another thread a moment ago may not find it yet in
    // its CreateWindowExA (ERROR_CLASS_DOES_NOT_EXIST).
    static const bool registered = (RegisterWindowClass("UnloadTestWindow", PlainWindowProc), true);
    (void)registered;
    return CreateWindowExA(0, "UnloadTestWindow", title, WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

// A game window whose procedure asks the loader for a module whenever its frame changes, as one that loads what it
// draws with may: a replaced title's SetWindowPos then waits for the loader lock while unload holds it, and comes
// back only once the library has gone (under Wine a thread's first SetWindowPos did as much while the platform
// loaded what windows need).
LRESULT CALLBACK AsksTheLoaderOnFrameChangeProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_WINDOWPOSCHANGED && (reinterpret_cast<const WINDOWPOS*>(lParam)->flags & SWP_FRAMECHANGED)) {
        HMODULE module = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, L"gdi32.dll", &module);
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

HWND CreateGameWindow() {
    static const bool registered = (RegisterWindowClass("UnloadTestGameWindow", AsksTheLoaderOnFrameChangeProc), true);
    (void)registered;
    return CreateWindowExA(0, "UnloadTestGameWindow", "Before", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                           nullptr, GetModuleHandleW(nullptr), nullptr);
}

std::wstring TitleOf(HWND window) {
    wchar_t title[64] = {};
    InternalGetWindowText(window, title, 64);
    return title;
}

// SetWindowTextA on a window of a thread that is busy. A plain title goes on to the real SetWindowTextA, which
// waits until that thread takes its messages again; the game's title is replaced, and the hook's SetWindowPos
// waits for that thread instead.
void SetTheTitleOfABusyWindow(HMODULE patch, const Wait& wait, HeldRange& held, const char* title,
                              const wchar_t* shown) {
    std::atomic<HWND> window{nullptr};
    std::atomic<DWORD> ownerId{0};
    std::atomic<bool> created{false};
    std::thread owner([&] {
        ownerId = GetCurrentThreadId();
        window = CreatePlainWindow("Before");
        created = true;
        wait.Until();  // busy: no messages taken
        MSG message;
        while (GetMessageA(&message, nullptr, 0, 0) > 0) DispatchMessageA(&message);
        DestroyWindow(window);
    });
    while (!created) Sleep(1);
    std::atomic<bool> entered{false};
    BOOL result = FALSE;
    if (window.load() != nullptr) {
        FreeWhileCallWaits(patch, wait, held, entered, [&] {
            entered = true;
            result = SetWindowTextA(window, title);
        });
    }
    EXPECT_NE(window.load(), nullptr);
    EXPECT_TRUE(result);
    EXPECT_EQ(TitleOf(window), shown);
    PostThreadMessageA(ownerId, WM_QUIT, 0, 0);
    owner.join();
}

std::atomic<const Wait*> CreationWait{nullptr};
std::atomic<bool> InCreation{false};

LRESULT CALLBACK SlowToCreateWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE) {
        InCreation = true;
        CreationWait.load()->Until();
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

// CreateWindowExA with the game's title, whose window procedure takes its time over WM_CREATE: the hook waits
// in the real CreateWindowExA, and would set the replaced title once it comes back.
void CreateAWindowSlowly(HMODULE patch, const Wait& wait, HeldRange& held) {
    RegisterWindowClass("UnloadTestSlowWindow", SlowToCreateWindowProc);
    CreationWait = &wait;
    HWND window = nullptr;
    bool wasWindow = false;
    FreeWhileCallWaits(patch, wait, held, InCreation, [&] {
        window = CreateWindowExA(0, "UnloadTestSlowWindow", GameTitle, WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
        wasWindow = IsWindow(window) != FALSE;
        DestroyWindow(window);
    });
    EXPECT_NE(window, nullptr);
    EXPECT_TRUE(wasWindow);
}

// Another tool's hook: a jump at a function's start to `destination`; `copy` receives the function's first
// instructions, which jump back into it, so that calling `copy` calls the function as it was.
struct PrePlacedJump {
    std::uint8_t* target;
    std::uint8_t jump[hooking::kJumpSize];
    std::uint8_t former[hooking::kJumpSize];
};

void WriteCode(std::uint8_t* target, const std::uint8_t* bytes) {
    DWORD former = 0;
    VirtualProtect(target, hooking::kJumpSize, PAGE_EXECUTE_READWRITE, &former);
    std::memcpy(target, bytes, hooking::kJumpSize);
    VirtualProtect(target, hooking::kJumpSize, former, &former);
    FlushInstructionCache(GetCurrentProcess(), target, hooking::kJumpSize);
}

bool PlaceJump(std::uint8_t* target, std::uint8_t* copy, const void* destination, PrePlacedJump& placed) {
    const hooking::MovedCode moved = hooking::MoveInstructions(
        std::span<const std::uint8_t>(target, 32), static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(target)),
        static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(copy)));
    if (moved.error != hooking::MoveError::None) return false;
    std::memcpy(copy, moved.code.data(), moved.size);
    FlushInstructionCache(GetCurrentProcess(), copy, moved.size);
    placed.target = target;
    std::memcpy(placed.former, target, hooking::kJumpSize);
    hooking::EncodeJump(placed.jump, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(target)),
                        static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(destination)));
    WriteCode(target, placed.jump);
    return true;
}

std::uint8_t* ExecutablePage() {
    return static_cast<std::uint8_t*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
}

std::atomic<const Wait*> GdiWait{nullptr};
std::atomic<bool> InGdi{false};
BOOL(WINAPI* FormerTextOutW)(HDC, int, int, LPCWSTR, int) = nullptr;

BOOL WINAPI WaitingTextOutW(HDC dc, int x, int y, LPCWSTR text, int count) {
    InGdi = true;
    GdiWait.load()->Until();
    return FormerTextOutW(dc, x, y, text, count);
}

// This program's import entry of `function`, once the start-up thread has hooked it: it no longer holds `before`.
void** HookedEntry(const char* function, const void* before) {
    void** slot = GdiImportSlot(function);
    if (slot == nullptr) {
        ADD_FAILURE() << "this program does not import " << function << " from gdi32";
        return nullptr;
    }
    for (int waited = 0; *static_cast<void* volatile*>(slot) == before; waited += 2) {
        if (waited > 10000) {
            ADD_FAILURE() << "the start-up thread did not hook " << function;
            return nullptr;
        }
        Sleep(2);
    }
    return slot;
}

void** HookedTextOutAEntry() { return HookedEntry("TextOutA", GdiExport("TextOutA")); }

// TextOutA, which the library's hook of this program's import draws with the real TextOutW after converting the
// text; inside gdi32's TextOutW, another tool's hook waits.
void DrawTextWhileGdiWaits(HMODULE patch, const Wait& wait, HeldRange& held) {
    ASSERT_NE(HookedTextOutAEntry(), nullptr);
    std::uint8_t* copy = ExecutablePage();
    ASSERT_NE(copy, nullptr);
    PrePlacedJump placed{};
    ASSERT_TRUE(PlaceJump(static_cast<std::uint8_t*>(GdiExport("TextOutW")), copy,
                          reinterpret_cast<const void*>(&WaitingTextOutW), placed));
    FormerTextOutW = reinterpret_cast<decltype(FormerTextOutW)>(copy);
    GdiWait = &wait;
    HDC dc = CreateCompatibleDC(nullptr);
    BOOL result = FALSE;
    FreeWhileCallWaits(patch, wait, held, InGdi, [&] { result = TextOutA(dc, 0, 0, "line", 4); });
    WriteCode(placed.target, placed.former);
    DeleteDC(dc);
    EXPECT_TRUE(result);
}

// Compiled game code reads an import once and calls it more than once (mov esi, [__imp__TextOutA@20]; call esi;
// ...; call esi): the address it keeps is called again after the library has gone.
void DrawThroughAnImportAddressKeptAcrossUnload(HMODULE patch, HeldRange& held) {
    void** const slot = HookedTextOutAEntry();
    ASSERT_NE(slot, nullptr);
    const auto kept = reinterpret_cast<decltype(&TextOutA)>(*static_cast<void* volatile*>(slot));
    HDC dc = CreateCompatibleDC(nullptr);
    EXPECT_TRUE(kept(dc, 0, 0, "line", 4));
    FreeAndHoldItsRange(patch, held);
    EXPECT_TRUE(kept(dc, 0, 0, "line", 4));
    DeleteDC(dc);
}

// Two game threads, each with a window of its own, set the game's title in a loop; the library is loaded and
// freed a few milliseconds later, while its start-up thread still runs (or, in the last cycles, once the titles
// are being replaced). A replaced title's SetWindowPos waits for the loader lock, which unload holds, in the game
// window's procedure.
void SetTitlesOfOwnWindowsAroundLoadAndFree() {
    long replaced = 0;
    for (int cycle = 0; cycle < 15; ++cycle) {
        std::atomic<bool> stop{false};
        std::atomic<long> failed{0}, seen{0};
        HMODULE patch = LoadPatch();
        ASSERT_NE(patch, nullptr);
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&] {
                HWND window = CreateGameWindow();
                while (!stop) {
                    if (!SetWindowTextA(window, GameTitle)) ++failed;
                    if (TitleOf(window) == TranslatedTitle) ++seen;
                }
                DestroyWindow(window);
            });
        }
        if (cycle < 12) {
            Sleep(static_cast<DWORD>(cycle % 3) * 2);  // the threads may still be starting
        } else {
            // Once they replace titles: however busy the machine, some cycles free the library under the hooks.
            for (int waited = 0; seen == 0 && waited < 5000; ++waited) Sleep(1);
        }
        {
            HeldRange held;
            FreeAndHoldItsRange(patch, held);
            Sleep(50);
            stop = true;
            for (std::thread& thread : threads) thread.join();
        }
        EXPECT_EQ(failed.load(), 0) << "cycle " << cycle;
        replaced += seen;
    }
    EXPECT_GT(replaced, 0) << "the library never replaced a title";
}

enum class Situation {
    PipeRead,
    BusyWindowPlainTitle,
    BusyWindowGameTitle,
    SlowWindowCreation,
    TextInsideGdi,
    KeptImportAddress,
    OwnWindowsAroundLoadAndFree,
};

struct BlockedCall {
    const char* name;
    Situation situation;
    DWORD blockMilliseconds;  // 0: until the library has gone; unload waits for calls in flight for 2 s
};

void PrintTo(const BlockedCall& call, std::ostream* out) { *out << call.name; }

class BlockedCallOutlivesTheLibrary : public testing::TestWithParam<BlockedCall> {
public:
    // The platform loads some libraries of its own once per process, the first time a thread's window is framed
    // anew or text is drawn (under Wine: uxtheme, and ole32 with rpcrt4). Loaded while a row holds the library's
    // former range, one may land there, where a return into the library would run its code: they come first.
    static void SetUpTestSuite() {
        std::thread([] {
            HWND window = CreatePlainWindow("Before");
            SetWindowTextA(window, "Plain title");
            DefWindowProcW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"Plain title"));
            SetWindowPos(window, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED);
            DestroyWindow(window);
            HDC dc = CreateCompatibleDC(nullptr);
            TextOutW(dc, 0, 0, L"line", 4);
            DeleteDC(dc);
        }).join();
    }
};

TEST_P(BlockedCallOutlivesTheLibrary, CallCompletesAndTheProcessGoesOn) {
    const BlockedCall& c = GetParam();
    if (c.situation == Situation::OwnWindowsAroundLoadAndFree) {
        SetTitlesOfOwnWindowsAroundLoadAndFree();
    } else {
        HMODULE patch = LoadPatch();
        ASSERT_NE(patch, nullptr);
        const Wait wait(c.blockMilliseconds);
        HeldRange held;
        switch (c.situation) {
            case Situation::PipeRead: ReadFromAPipe(patch, wait, held); break;
            case Situation::BusyWindowPlainTitle:
                SetTheTitleOfABusyWindow(patch, wait, held, "Plain title", L"Plain title");
                break;
            case Situation::BusyWindowGameTitle:
                SetTheTitleOfABusyWindow(patch, wait, held, GameTitle, TranslatedTitle);
                break;
            case Situation::SlowWindowCreation: CreateAWindowSlowly(patch, wait, held); break;
            case Situation::TextInsideGdi: DrawTextWhileGdiWaits(patch, wait, held); break;
            case Situation::KeptImportAddress: DrawThroughAnImportAddressKeptAcrossUnload(patch, held); break;
            case Situation::OwnWindowsAroundLoadAndFree: break;
        }
        EXPECT_TRUE(held.held());
    }
    // The game goes on with its own files.
    HANDLE file = OpenForReading(GamePath("data\\packaged.txt"));
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadText(file), DiskText);
    EXPECT_TRUE(CloseHandle(file));
}

const BlockedCall BlockedCalls[] = {
    {"ReadFileOnPipe300ms", Situation::PipeRead, 300},
    {"ReadFileOnPipe3s", Situation::PipeRead, 3000},
    {"SetWindowTextABusyWindow300ms", Situation::BusyWindowPlainTitle, 300},
    {"SetWindowTextABusyWindow3s", Situation::BusyWindowPlainTitle, 3000},
    {"GameTitleOnABusyWindow", Situation::BusyWindowGameTitle, 0},
    {"GameTitleWindowSlowOverWmCreate", Situation::SlowWindowCreation, 0},
    {"TextOutAWhileGdiWaits", Situation::TextInsideGdi, 0},
    {"TextOutAThroughAnImportAddressKeptAcrossUnload", Situation::KeptImportAddress, 0},
    {"GameTitleOnOwnWindowsAroundLoadAndFree", Situation::OwnWindowsAroundLoadAndFree, 0},
};
INSTANTIATE_TEST_SUITE_P(Unload, BlockedCallOutlivesTheLibrary, testing::ValuesIn(BlockedCalls),
                         [](const testing::TestParamInfo<BlockedCall>& call) { return std::string(call.param.name); });

// ----- another tool's hook of an import entry that the library hooks too -----
//
// The tool (other_tool.cpp) writes its own function into the game's import entry of TextOutW and, when it unhooks,
// writes back what it found there. It hooks before the library is loaded, unhooks and is freed before the library
// is; or it hooks once the library has, and stays. Either way, the game's TextOutW goes on working, the entry holds
// what the tool wrote last, and an address of the entry that the game kept while the library's hook was in it still
// leads to gdi32.

struct OtherTool {
    HMODULE module = LoadLibraryW((GameFolder() + L"\\unload_other_tool.dll").c_str());
    template <typename F>
    F* Export(const char* name) const {
        return reinterpret_cast<F*>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    }
    BOOL (*hook)() = Export<BOOL()>("OtherToolHook");
    BOOL (*unhook)() = Export<BOOL()>("OtherToolUnhook");
    long (*calls)() = Export<long()>("OtherToolCalls");
};

struct ToolOrder {
    const char* name;
    bool toolFirst;  // the tool hooks before the library is loaded, and goes before it
};

void PrintTo(const ToolOrder& order, std::ostream* out) { *out << order.name; }

class AnotherToolsImportHook : public testing::TestWithParam<ToolOrder> {};

TEST_P(AnotherToolsImportHook, KeepsWhatTheToolWroteAndTextOutWWorks) {
    const bool toolFirst = GetParam().toolFirst;
    OtherTool tool;
    ASSERT_TRUE(tool.module != nullptr && tool.hook && tool.unhook && tool.calls);
    void** const entry = GdiImportSlot("TextOutW");
    ASSERT_NE(entry, nullptr);
    if (toolFirst) {
        ASSERT_TRUE(tool.hook());
    }
    HMODULE patch = LoadPatch();
    ASSERT_NE(patch, nullptr);
    ASSERT_NE(HookedEntry("TextOutW", *entry), nullptr);
    // Compiled game code may keep the address it read from the entry.
    const auto kept = reinterpret_cast<decltype(&TextOutW)>(*static_cast<void* volatile*>(entry));
    HDC dc = CreateCompatibleDC(nullptr);
    HeldRange heldTool, heldPatch;
    if (toolFirst) {
        ASSERT_TRUE(tool.unhook());  // writes back gdi32's address over the library's hook
        FreeAndHoldItsRange(tool.module, heldTool);
        FreeAndHoldItsRange(patch, heldPatch);
        EXPECT_EQ(*entry, GdiExport("TextOutW")) << "the entry lost what the tool wrote";
        EXPECT_TRUE(TextOutW(dc, 0, 0, L"line", 4));
        EXPECT_TRUE(kept(dc, 0, 0, L"line", 4));
    } else {
        ASSERT_TRUE(tool.hook());
        void* const toolsHook = *entry;
        FreeAndHoldItsRange(patch, heldPatch);
        EXPECT_EQ(*entry, toolsHook) << "the tool lost its hook";
        const long before = tool.calls();
        for (int i = 0; i < 20; ++i) EXPECT_TRUE(TextOutW(dc, 0, 0, L"line", 4));
        EXPECT_TRUE(kept(dc, 0, 0, L"line", 4));
        EXPECT_EQ(tool.calls() - before, 20);
        ASSERT_TRUE(tool.unhook());  // writes back the library's import jump, which leads to gdi32 now
        EXPECT_TRUE(TextOutW(dc, 0, 0, L"line", 4));
        EXPECT_TRUE(FreeLibrary(tool.module));
    }
    DeleteDC(dc);
}

const ToolOrder ToolOrders[] = {
    {"HooksBeforeTheLibraryAndGoesFirst", true},
    {"HooksAfterTheLibraryAndStays", false},
};
INSTANTIATE_TEST_SUITE_P(Unload, AnotherToolsImportHook, testing::ValuesIn(ToolOrders),
                         [](const testing::TestParamInfo<ToolOrder>& order) { return std::string(order.param.name); });

// ----- load and free in a loop, on functions that another tool has already patched -----

// Another tool's hooks on the four file functions, each jumping to a copy of the function's first instructions,
// which jumps back. The library cannot hot-patch these functions any more and moves their first instruction (the
// jump) into trampolines of its own.
const char* const FileFunctions[] = {"CreateFileA", "SetFilePointer", "ReadFile", "CloseHandle"};

struct FileTraffic {
    std::atomic<bool> stop{false};
    std::atomic<long> rounds{0};
    std::atomic<long> wrongBytes{0};
    std::atomic<long> diskFailures{0};
};

// One game thread: reads disk.bin at moving offsets (it must always read right), and packaged.txt, which is
// served from the package or from disk depending on whether the library is loaded at the open; a virtual
// handle whose library has gone may fail to read, but never reads anything else.
void DoFileTraffic(FileTraffic& traffic, unsigned seed) {
    const std::string disk = GamePath("data\\disk.bin");
    const std::string packaged = GamePath("data\\packaged.txt");
    char buffer[4096];
    for (DWORD round = seed; !traffic.stop; ++round) {
        HANDLE file = OpenForReading(disk);
        if (file == INVALID_HANDLE_VALUE) {
            ++traffic.diskFailures;
        } else {
            const DWORD offset = (round * 4104u) % DiskSize;
            DWORD got = 0;
            if (SetFilePointer(file, static_cast<LONG>(offset), nullptr, FILE_BEGIN) != offset ||
                !ReadFile(file, buffer, sizeof buffer, &got, nullptr) ||
                got != std::min<DWORD>(sizeof buffer, DiskSize - offset)) {
                ++traffic.diskFailures;
            } else if (!IsDiskContent(offset, buffer, got)) {
                ++traffic.wrongBytes;
            }
            if (!CloseHandle(file)) ++traffic.diskFailures;
        }
        file = OpenForReading(packaged);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD got = 0;
            if (ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
                const std::string text(buffer, got);
                if (text != PackagedText && text != DiskText) ++traffic.wrongBytes;
            }
            CloseHandle(file);
        }
        ++traffic.rounds;
    }
}

TEST(Unload, LoadAndFreeInALoopWhileThreadsReadFilesThroughRelocatedTrampolines) {
    std::uint8_t* stubs = ExecutablePage();
    ASSERT_NE(stubs, nullptr);
    std::array<PrePlacedJump, 4> placed{};
    for (std::size_t i = 0; i < placed.size(); ++i) {
        auto* target = reinterpret_cast<std::uint8_t*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), FileFunctions[i]));
        ASSERT_TRUE(target != nullptr && PlaceJump(target, stubs + 128 * i, stubs + 128 * i, placed[i]))
            << FileFunctions[i];
    }

    FileTraffic traffic;
    std::vector<std::thread> threads;
    // Every thread stops and is joined on every way out of the test.
    struct StopAll {
        FileTraffic& traffic;
        std::vector<std::thread>& threads;
        void now() {
            traffic.stop = true;
            for (std::thread& thread : threads) {
                if (thread.joinable()) thread.join();
            }
        }
        ~StopAll() { now(); }
    } stopAll{traffic, threads};
    for (unsigned i = 0; i < 8; ++i) threads.emplace_back(DoFileTraffic, std::ref(traffic), i * 977u);
    // The game's other threads keep every processor busy, so a file thread is often preempted, wherever it is.
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < processors; ++i) {
        threads.emplace_back([&traffic] {
            while (!traffic.stop) {
            }
        });
    }
    // Several seconds, and several rounds of load and free however slow the machine is.
    int cycles = 0;
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < 4000 || cycles < 5) {
        HMODULE patch = LoadPatch();
        ASSERT_NE(patch, nullptr);
        Sleep(static_cast<DWORD>(cycles % 7) * 3);
        ASSERT_TRUE(FreeLibrary(patch));
        ASSERT_TRUE(PatchGone());
        ++cycles;
    }
    stopAll.now();
    EXPECT_GT(traffic.rounds.load(), cycles) << "the file threads hardly ran";
    EXPECT_EQ(traffic.wrongBytes.load(), 0);
    EXPECT_EQ(traffic.diskFailures.load(), 0);
    for (const PrePlacedJump& jump : placed) {
        EXPECT_EQ(std::memcmp(jump.target, jump.jump, hooking::kJumpSize), 0) << "the other tool's jump is gone";
    }
}

// ----- a thread stopped at a hook's first instruction -----

// Where the patch of a detoured kernel32 function leads: the first instruction of the library's hook. A
// hot patch is a short jump into the padding before the function, where the long jump is.
std::uintptr_t HookEntry(const char* function) {
    const auto* code =
        reinterpret_cast<const std::uint8_t*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), function));
    if (code[0] == 0xEB) code += 2 + static_cast<std::int8_t>(code[1]);
    if (code[0] != hooking::kJmpRel32) return 0;
    std::int32_t rel = 0;
    std::memcpy(&rel, code + 1, sizeof rel);
    return reinterpret_cast<std::uintptr_t>(code) + hooking::kJumpSize + static_cast<std::uintptr_t>(rel);
}

std::atomic<bool> Spinning{false};
std::atomic<HANDLE> LandedHandle{nullptr};

DWORD WINAPI Spin(LPVOID) {
    Spinning = true;
    for (;;) {
    }
}

extern "C" void WINAPI RecordLanding(HANDLE file) {
    LandedHandle = file;
    ExitThread(0);
}

// Where the stopped call of CreateFileA returns, with its result in eax.
extern "C" void LandAfterCreateFile();
asm(".text\n"
    "_LandAfterCreateFile:\n"
    "    pushl %eax\n"
    "    call _RecordLanding@4\n");

// A game thread that has taken the jump into a hook is preempted before the hook's first instruction, and
// runs on only once unload has begun: it has not counted itself as in flight, yet it is about to run the
// library's code. Unload must wait for it to leave.
TEST(Unload, ThreadStoppedAtAHooksFirstInstructionIsWaitedFor) {
    HMODULE patch = LoadPatch();
    ASSERT_NE(patch, nullptr);
    const std::uintptr_t entry = HookEntry("CreateFileA");
    ASSERT_NE(entry, 0u);
    const HANDLE thread = CreateThread(nullptr, 0, Spin, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    while (!Spinning) Sleep(1);
    ASSERT_NE(SuspendThread(thread), static_cast<DWORD>(-1));

    // The thread's call of CreateFileA as it arrives at the hook: the return address, then the arguments.
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_CONTROL;
    ASSERT_TRUE(GetThreadContext(thread, &context));
    static const std::string path = GamePath("data\\disk.bin");
    const std::uint32_t call[] = {static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&LandAfterCreateFile)),
                                  static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(path.c_str())),
                                  GENERIC_READ, FILE_SHARE_READ, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0};
    auto* frame = reinterpret_cast<std::uint32_t*>((context.Esp - 512) & ~std::uint32_t{15});
    std::memcpy(frame, call, sizeof call);
    context.Esp = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(frame));
    context.Eip = static_cast<DWORD>(entry);
    ASSERT_TRUE(SetThreadContext(thread, &context));

    // Running before FreeLibrary takes the loader lock: a thread that is still starting waits for it.
    std::atomic<bool> waiting{false};
    std::thread resumer([thread, &waiting] {
        waiting = true;
        Sleep(300);
        ResumeThread(thread);
    });
    while (!waiting) Sleep(1);
    EXPECT_TRUE(FreeLibrary(patch));
    resumer.join();
    ASSERT_EQ(WaitForSingleObject(thread, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(thread);
    EXPECT_TRUE(PatchGone());
    const HANDLE file = LandedHandle;
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(ReadsDiskStart(file));
    EXPECT_TRUE(CloseHandle(file));
}

// ----- a virtual handle that the game closes after the library has gone -----

TEST(Unload, VirtualHandleClosedAfterTheLibraryHasGoneTouchesNoOtherObject) {
    HMODULE patch = LoadPatch();
    ASSERT_NE(patch, nullptr);
    HANDLE virtualFile = OpenForReading(GamePath("data\\packaged.txt"));
    ASSERT_NE(virtualFile, INVALID_HANDLE_VALUE);
    ASSERT_EQ(ReadText(virtualFile), PackagedText);
    ASSERT_TRUE(FreeLibrary(patch));
    ASSERT_TRUE(PatchGone());

    // The game opens files of its own; then it closes the handle it still holds from the patch.
    std::vector<HANDLE> files;
    for (int i = 0; i < 64; ++i) {
        files.push_back(OpenForReading(GamePath("data\\disk.bin")));
        ASSERT_NE(files.back(), INVALID_HANDLE_VALUE);
    }
    char byte = 0;
    DWORD got = 0;
    SetLastError(0);
    EXPECT_FALSE(ReadFile(virtualFile, &byte, 1, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(virtualFile));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    for (HANDLE file : files) {
        EXPECT_TRUE(ReadsDiskStart(file));
        EXPECT_TRUE(CloseHandle(file));
    }
}

}  // namespace
