// Freeing Vornide.dll at any moment while the game's threads are busy in the functions it hooks: a call
// that blocks for longer than unload waits, file I/O on many threads while the library comes and goes on
// functions that another tool has already patched, and virtual handles that the game closes late.
//
// The program runs in its own game folder: Vornide.dll beside it, data\disk.bin only on disk, and
// data\packaged.txt both on disk and in Quillmere_cn.bin (built for that DLL by the test fixture).
#include <windows.h>

#include <gtest/gtest.h>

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

// The start-up thread holds a reference of its own, so the library goes once that thread has ended.
bool PatchGone() {
    for (int waited = 0; GetModuleHandleW(PatchPath.c_str()) != nullptr; waited += 2) {
        if (waited > 10000) return false;
        Sleep(2);
    }
    return true;
}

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

// ----- a call that the library passed on, still blocked when the library is freed -----

enum class Blocker { PipeRead, BusyWindowTitle };

struct BlockedCall {
    const char* name;
    Blocker blocker;
    DWORD blockMilliseconds;  // how long the call stays blocked; unload waits for calls in flight for 2 s
};

void PrintTo(const BlockedCall& call, std::ostream* out) { *out << call.name; }

class BlockedCallOutlivesTheLibrary : public testing::TestWithParam<BlockedCall> {};

// A ReadFile on an empty pipe: the caller sits in the real ReadFile until the writer writes.
void ReadPipeWhileFreed(HMODULE patch, DWORD blockMilliseconds) {
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    std::atomic<bool> entered{false};
    char got = 0;
    DWORD count = 0;
    BOOL result = FALSE;
    std::thread caller([&] {
        entered = true;
        result = ReadFile(readEnd, &got, 1, &count, nullptr);
    });
    while (!entered) Sleep(1);
    Sleep(100);
    // Running before FreeLibrary takes the loader lock: a thread that is still starting waits for it.
    std::atomic<bool> writing{false};
    std::thread writer([&] {
        writing = true;
        Sleep(blockMilliseconds);
        DWORD written = 0;
        WriteFile(writeEnd, "x", 1, &written, nullptr);
    });
    while (!writing) Sleep(1);

    EXPECT_TRUE(FreeLibrary(patch));
    caller.join();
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

// SetWindowTextA on a window of a thread that is busy: the caller waits in the real SetWindowTextA until that
// thread takes its messages again.
void SetBusyWindowTitleWhileFreed(HMODULE patch, DWORD blockMilliseconds) {
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = PlainWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = "UnloadTestWindow";
    RegisterClassA(&windowClass);
    std::atomic<HWND> window{nullptr};
    std::atomic<DWORD> ownerId{0};
    std::atomic<bool> created{false};
    std::thread owner([&] {
        ownerId = GetCurrentThreadId();
        window = CreateWindowExA(0, "UnloadTestWindow", "Before", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
        created = true;
        Sleep(blockMilliseconds);  // busy: no messages taken
        MSG message;
        while (GetMessageA(&message, nullptr, 0, 0) > 0) DispatchMessageA(&message);
        DestroyWindow(window);
    });
    while (!created) Sleep(1);
    ASSERT_NE(window.load(), nullptr);
    BOOL result = FALSE;
    std::thread caller([&] { result = SetWindowTextA(window, "Plain title"); });
    Sleep(100);

    EXPECT_TRUE(FreeLibrary(patch));
    caller.join();
    EXPECT_TRUE(result);
    wchar_t title[64] = {};
    InternalGetWindowText(window, title, 64);
    EXPECT_STREQ(title, L"Plain title");
    PostThreadMessageA(ownerId, WM_QUIT, 0, 0);
    owner.join();
}

TEST_P(BlockedCallOutlivesTheLibrary, CallCompletesAndTheProcessGoesOn) {
    const BlockedCall& c = GetParam();
    HMODULE patch = LoadPatch();
    ASSERT_NE(patch, nullptr);
    if (c.blocker == Blocker::PipeRead) {
        ReadPipeWhileFreed(patch, c.blockMilliseconds);
    } else {
        SetBusyWindowTitleWhileFreed(patch, c.blockMilliseconds);
    }
    EXPECT_TRUE(PatchGone());
    // The game goes on with its own files.
    HANDLE file = OpenForReading(GamePath("data\\packaged.txt"));
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadText(file), DiskText);
    EXPECT_TRUE(CloseHandle(file));
}

const BlockedCall BlockedCalls[] = {
    {"ReadFileOnPipe300ms", Blocker::PipeRead, 300},
    {"ReadFileOnPipe3s", Blocker::PipeRead, 3000},
    {"SetWindowTextABusyWindow300ms", Blocker::BusyWindowTitle, 300},
    {"SetWindowTextABusyWindow3s", Blocker::BusyWindowTitle, 3000},
};
INSTANTIATE_TEST_SUITE_P(Unload, BlockedCallOutlivesTheLibrary, testing::ValuesIn(BlockedCalls),
                         [](const testing::TestParamInfo<BlockedCall>& call) { return std::string(call.param.name); });

// ----- load and free in a loop, on functions that another tool has already patched -----

// Another tool's hooks: a jump at each function's start to a copy of its first instructions, which jumps back.
// The library cannot hot-patch these functions any more and moves their first instruction (the jump) into
// trampolines of its own.
const char* const FileFunctions[] = {"CreateFileA", "SetFilePointer", "ReadFile", "CloseHandle"};

struct PrePlacedJump {
    std::uint8_t* target;
    std::uint8_t jump[hooking::kJumpSize];
};

bool PlaceJump(std::uint8_t* target, std::uint8_t* stub, PrePlacedJump& placed) {
    const hooking::MovedCode moved = hooking::MoveInstructions(
        std::span<const std::uint8_t>(target, 32), static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(target)),
        static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(stub)));
    if (moved.error != hooking::MoveError::None) return false;
    std::memcpy(stub, moved.code.data(), moved.size);
    FlushInstructionCache(GetCurrentProcess(), stub, moved.size);
    placed.target = target;
    hooking::EncodeJump(placed.jump, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(target)),
                        static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(stub)));
    DWORD former = 0;
    if (!VirtualProtect(target, hooking::kJumpSize, PAGE_EXECUTE_READWRITE, &former)) return false;
    std::memcpy(target, placed.jump, hooking::kJumpSize);
    VirtualProtect(target, hooking::kJumpSize, former, &former);
    FlushInstructionCache(GetCurrentProcess(), target, hooking::kJumpSize);
    return true;
}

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
    auto* stubs = static_cast<std::uint8_t*>(
        VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
    ASSERT_NE(stubs, nullptr);
    std::array<PrePlacedJump, 4> placed{};
    for (std::size_t i = 0; i < placed.size(); ++i) {
        auto* target = reinterpret_cast<std::uint8_t*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), FileFunctions[i]));
        ASSERT_TRUE(target != nullptr && PlaceJump(target, stubs + 128 * i, placed[i])) << FileFunctions[i];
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
