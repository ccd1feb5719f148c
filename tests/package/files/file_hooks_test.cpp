// The four file hooks over a real game folder: what is served from memory, what reaches the real
// functions, and every answer a virtual handle gives.
#include "file_hooks_support.h"

#include <atomic>
#include <thread>

#include "runtime/base/module_handle.h"

namespace {

constexpr DWORD Sentinel = 0xDEADBEEF;

TEST_F(FileHooksTest, ServesEveryPackagedFileFromMemory) {
    for (const PackagedFile& file : PackagedFiles()) {
        HANDLE handle = Open(file.path.c_str());
        ASSERT_TRUE(IsVirtual(handle)) << file.path;
        EXPECT_EQ(ReadRest(handle), file.content) << file.path;
        EXPECT_TRUE(HookCloseHandle(handle));
        EXPECT_FALSE(IsVirtual(handle));
    }
    EXPECT_FALSE(InsideCreateFileHook);
}

TEST_F(FileHooksTest, FilterDecidesWhatIsServed) {
    struct Case {
        const char* name;
        DWORD access;
        DWORD disposition;
        DWORD flags;
        bool served;
    };
    const Case cases[] = {
        {"read, open existing", GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, true},
        {"access 0", 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, true},
        {"GENERIC_ALL lacks the write bit", GENERIC_ALL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, true},
        {"other access bits", FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE, OPEN_EXISTING, 0, true},
        {"overlapped", GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, true},
        {"read and write", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, false},
        {"write", GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, false},
        {"open always", GENERIC_READ, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, false},
        {"create new", GENERIC_READ, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, false},
        {"truncate existing", GENERIC_READ, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, false},
    };
    const std::vector<std::uint8_t> original = Bytes("original data/script.txt");
    for (const Case& c : cases) {
        HANDLE handle = Open("Data\\Script.txt", c.access, c.disposition, c.flags);
        if (c.served) {
            EXPECT_TRUE(IsVirtual(handle)) << c.name;
            EXPECT_EQ(ReadRest(handle), ScriptBytes()) << c.name;
        } else if (handle != INVALID_HANDLE_VALUE) {
            // The real function opened the file on disk (or refused the disposition); Wine truncates
            // even without write access, so that case comes last.
            EXPECT_FALSE(IsVirtual(handle)) << c.name;
            if ((c.access & GENERIC_READ) != 0 && c.disposition != TRUNCATE_EXISTING) {
                EXPECT_EQ(ReadRest(handle), original) << c.name;
            }
        } else {
            EXPECT_TRUE(c.disposition == CREATE_NEW || c.disposition == TRUNCATE_EXISTING) << c.name;
        }
        if (handle != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(HookCloseHandle(handle)) << c.name;
        }
        EXPECT_FALSE(InsideCreateFileHook) << c.name;
    }
}

TEST_F(FileHooksTest, PassesEverythingElseToTheRealFunctionsUnchanged) {
    // Each call is made through the hook and directly, from the same last-error code.
    auto same = [](const char* what, auto&& hooked, auto&& direct) {
        SetLastError(Sentinel);
        const auto viaHook = hooked();
        const DWORD errorViaHook = GetLastError();
        SetLastError(Sentinel);
        const auto viaReal = direct();
        const DWORD errorViaReal = GetLastError();
        EXPECT_EQ(viaHook, viaReal) << what;
        EXPECT_EQ(errorViaHook, errorViaReal) << what;
    };
    HANDLE bogus = reinterpret_cast<HANDLE>(0x7FF0);
    char buffer[64];
    DWORD count = 0;
    same("ReadFile, no such handle", [&] { return HookReadFile(bogus, buffer, 8, &count, nullptr); },
         [&] { return ReadFile(bogus, buffer, 8, &count, nullptr); });
    same("SetFilePointer, no such handle", [&] { return HookSetFilePointer(bogus, 1, nullptr, FILE_BEGIN); },
         [&] { return SetFilePointer(bogus, 1, nullptr, FILE_BEGIN); });
    same("CloseHandle, no such handle", [&] { return HookCloseHandle(bogus); }, [&] { return CloseHandle(bogus); });
    same("CreateFileA, null name", [&] { return Open(nullptr); },
         [&] { return CreateFileA(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr); });
    same("CreateFileA, missing file", [&] { return Open("data\\missing.txt"); },
         [&] { return CreateFileA("data\\missing.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr); });

    // A real file, opened through the hook and directly: both handles give the same answers.
    SetLastError(Sentinel);
    HANDLE viaHook = Open("plain.txt");
    const DWORD errorViaHook = GetLastError();
    SetLastError(Sentinel);
    HANDLE direct = CreateFileA("plain.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(errorViaHook, GetLastError());
    ASSERT_NE(viaHook, INVALID_HANDLE_VALUE);
    ASSERT_NE(direct, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(IsVirtual(viaHook));
    same("SetFilePointer", [&] { return HookSetFilePointer(viaHook, 2, nullptr, FILE_BEGIN); },
         [&] { return SetFilePointer(direct, 2, nullptr, FILE_BEGIN); });
    same("SetFilePointer, bad method", [&] { return HookSetFilePointer(viaHook, 0, nullptr, 7); },
         [&] { return SetFilePointer(direct, 0, nullptr, 7); });
    char hookBuffer[64] = {};
    char realBuffer[64] = {};
    DWORD hookCount = 0;
    DWORD realCount = 0;
    same("ReadFile", [&] { return HookReadFile(viaHook, hookBuffer, sizeof hookBuffer, &hookCount, nullptr); },
         [&] { return ReadFile(direct, realBuffer, sizeof realBuffer, &realCount, nullptr); });
    EXPECT_EQ(hookCount, PlainText().size() - 2);
    EXPECT_EQ(std::string(hookBuffer, hookCount), PlainText().substr(2));
    same("ReadFile at the end", [&] { return HookReadFile(viaHook, hookBuffer, 8, &hookCount, nullptr); },
         [&] { return ReadFile(direct, realBuffer, 8, &realCount, nullptr); });
    EXPECT_EQ(hookCount, 0u);

    // An overlapped read of a real file goes to the real ReadFile, which reads at the given offset.
    OVERLAPPED overlapped{};
    overlapped.Offset = 5;
    ASSERT_TRUE(HookReadFile(viaHook, hookBuffer, 4, &hookCount, &overlapped));
    EXPECT_EQ(std::string(hookBuffer, hookCount), PlainText().substr(5, 4));

    same("CloseHandle", [&] { return HookCloseHandle(viaHook); }, [&] { return CloseHandle(direct); });
    same("CloseHandle again", [&] { return HookCloseHandle(viaHook); }, [&] { return CloseHandle(direct); });
}

TEST_F(FileHooksTest, UndecodablePackagedFileFailsEvenWhenItExistsOnDisk) {
    ASSERT_TRUE(std::filesystem::exists(game_ / "data" / "broken.txt"));
    for (int attempt = 0; attempt < 2; ++attempt) {
        SetLastError(Sentinel);
        EXPECT_EQ(Open("data\\broken.txt"), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), Sentinel);
        EXPECT_FALSE(InsideCreateFileHook);
    }
    std::lock_guard<std::mutex> lock(VirtualHandlesMutex);
    EXPECT_TRUE(VirtualHandles.empty());
    EXPECT_EQ(EntryCache.count(HashPathKey("data/broken.txt")), 0u);
}

TEST_F(FileHooksTest, AVirtualOpenSetsNoLastErrorCode) {
    SetLastError(Sentinel);
    HANDLE first = Open("data\\script.txt");  // decodes the entry
    EXPECT_EQ(GetLastError(), Sentinel);
    HANDLE second = Open("data\\script.txt");  // from the cache
    EXPECT_EQ(GetLastError(), Sentinel);
    ASSERT_TRUE(IsVirtual(first));
    ASSERT_TRUE(IsVirtual(second));
    EXPECT_TRUE(HookCloseHandle(first));
    EXPECT_TRUE(HookCloseHandle(second));
    EXPECT_EQ(GetLastError(), Sentinel);
}

TEST_F(FileHooksTest, TwoOpensHaveTheirOwnPositionsOverOneBuffer) {
    HANDLE first = Open("data\\script.txt");
    HANDLE second = Open("DATA/SCRIPT.TXT");
    ASSERT_TRUE(IsVirtual(first));
    ASSERT_TRUE(IsVirtual(second));
    ASSERT_NE(first, second);
    {
        std::lock_guard<std::mutex> lock(VirtualHandlesMutex);
        const auto& cached = EntryCache.at(HashPathKey("data/script.txt"));
        EXPECT_EQ(VirtualHandles.at(first)->data, cached);
        EXPECT_EQ(VirtualHandles.at(second)->data, cached);
    }
    std::vector<std::uint8_t> chunk(100);
    DWORD count = 0;
    ASSERT_TRUE(HookReadFile(first, chunk.data(), 100, &count, nullptr));
    ASSERT_EQ(HookSetFilePointer(second, 1000, nullptr, FILE_BEGIN), 1000u);
    ASSERT_TRUE(HookReadFile(second, chunk.data(), 100, &count, nullptr));
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), ScriptBytes().begin() + 1000));
    ASSERT_TRUE(HookReadFile(first, chunk.data(), 100, &count, nullptr));
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), ScriptBytes().begin() + 100));
    EXPECT_TRUE(HookCloseHandle(first));
    EXPECT_EQ(HookSetFilePointer(second, 0, nullptr, FILE_CURRENT), 1100u);
    EXPECT_TRUE(HookCloseHandle(second));
}

TEST_F(FileHooksTest, SeeksFollowEveryRule) {
    const LONG size = static_cast<LONG>(ScriptBytes().size());
    constexpr DWORD Fail = INVALID_SET_FILE_POINTER;
    constexpr LONG NoHigh = 0x5A5A;  // the high part is not passed
    struct Case {
        const char* name;
        DWORD start;
        LONG distance;
        LONG high;
        DWORD method;
        DWORD result;  // the new position, or Fail
        DWORD error;   // last-error code after the call (Sentinel: untouched)
    };
    const Case cases[] = {
        {"begin", 0, 10, NoHigh, FILE_BEGIN, 10, Sentinel},
        {"current forward", 10, 5, NoHigh, FILE_CURRENT, 15, Sentinel},
        {"current back", 10, -5, NoHigh, FILE_CURRENT, 5, Sentinel},
        {"end", 10, 0, NoHigh, FILE_END, static_cast<DWORD>(size), Sentinel},
        {"end back", 10, -1, NoHigh, FILE_END, static_cast<DWORD>(size - 1), Sentinel},
        {"past the end", 0, size + 100, NoHigh, FILE_BEGIN, static_cast<DWORD>(size + 100), Sentinel},
        {"high part 0 as none", 3, 10, 0, FILE_BEGIN, 10, Sentinel},
        {"high part 0, low part read as signed", 3, -1, 0, FILE_END, static_cast<DWORD>(size - 1), Sentinel},
        {"high part -1", 3, -1, -1, FILE_END, Fail, ERROR_INVALID_PARAMETER},
        {"high part 1", 3, 0, 1, FILE_BEGIN, Fail, ERROR_INVALID_PARAMETER},
        {"unknown method", 3, 0, NoHigh, 3, Fail, ERROR_INVALID_PARAMETER},
        {"before the start", 3, -1, NoHigh, FILE_BEGIN, Fail, ERROR_NEGATIVE_SEEK},
        {"before the start from current", 3, -4, NoHigh, FILE_CURRENT, Fail, ERROR_NEGATIVE_SEEK},
        {"before the start from end", 3, -size - 1, NoHigh, FILE_END, Fail, ERROR_NEGATIVE_SEEK},
        {"up to 2^32 - 2", 0x7FFFFFFF, 0x7FFFFFFF, NoHigh, FILE_CURRENT, 0xFFFFFFFE, Sentinel},
        // A valid position that reads as the failure value: the code is cleared to tell them apart.
        {"up to 2^32 - 1", 0xFFFFFFFE, 1, NoHigh, FILE_CURRENT, 0xFFFFFFFF, NO_ERROR},
        // Positions that do not fit in 32 bits are refused, not wrapped.
        {"up to 2^32", 0xFFFFFFFE, 2, NoHigh, FILE_CURRENT, Fail, ERROR_INVALID_PARAMETER},
        {"far past 2^32", 0xFFFFFFFE, 0x7FFFFFFF, NoHigh, FILE_CURRENT, Fail, ERROR_INVALID_PARAMETER},
    };
    HANDLE handle = Open("data\\script.txt");
    ASSERT_TRUE(IsVirtual(handle));
    auto positionOf = [&] {
        std::lock_guard<std::mutex> lock(VirtualHandlesMutex);
        return VirtualHandles.at(handle)->position;
    };
    auto setPosition = [&](DWORD position) {
        std::lock_guard<std::mutex> lock(VirtualHandlesMutex);
        VirtualHandles.at(handle)->position = position;
    };
    for (const Case& c : cases) {
        setPosition(c.start);
        LONG high = c.high;
        SetLastError(Sentinel);
        const DWORD result = HookSetFilePointer(handle, c.distance, c.high == NoHigh ? nullptr : &high, c.method);
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
        const bool refused = c.result == Fail && c.error != NO_ERROR;
        EXPECT_EQ(positionOf(), refused ? c.start : c.result) << c.name;
        EXPECT_EQ(high, c.high) << c.name;  // never written
    }
    EXPECT_TRUE(HookCloseHandle(handle));
}

TEST_F(FileHooksTest, ReadsCopyWhatIsLeft) {
    const std::vector<std::uint8_t>& content = ScriptBytes();
    const DWORD size = static_cast<DWORD>(content.size());
    struct Case {
        const char* name;
        DWORD start;
        DWORD asked;
        DWORD expected;
    };
    const Case cases[] = {
        {"from the start", 0, 10, 10},
        {"in the middle", 1234, 4000, 4000},
        {"more than is left", size - 7, 100, 7},
        {"nothing asked", 50, 0, 0},
        {"at the end", size, 10, 0},
        {"past the end", size + 100, 10, 0},
    };
    HANDLE handle = Open("data\\script.txt");
    ASSERT_TRUE(IsVirtual(handle));
    for (const Case& c : cases) {
        ASSERT_EQ(HookSetFilePointer(handle, static_cast<LONG>(c.start), nullptr, FILE_BEGIN), c.start);
        std::vector<std::uint8_t> buffer(c.asked + 1, 0xEE);
        DWORD count = Sentinel;
        SetLastError(Sentinel);
        ASSERT_TRUE(HookReadFile(handle, buffer.data(), c.asked, &count, nullptr)) << c.name;
        EXPECT_EQ(GetLastError(), Sentinel) << c.name;
        ASSERT_EQ(count, c.expected) << c.name;
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + count, content.begin() + c.start)) << c.name;
        EXPECT_EQ(buffer[count], 0xEE) << c.name;
        EXPECT_EQ(HookSetFilePointer(handle, 0, nullptr, FILE_CURRENT), c.start + c.expected) << c.name;
    }

    // No count pointer: still a read.
    ASSERT_EQ(HookSetFilePointer(handle, 0, nullptr, FILE_BEGIN), 0u);
    std::uint8_t byte = 0;
    EXPECT_TRUE(HookReadFile(handle, &byte, 1, nullptr, nullptr));
    EXPECT_EQ(byte, content[0]);
    EXPECT_EQ(HookSetFilePointer(handle, 0, nullptr, FILE_CURRENT), 1u);

    // A buffer that cannot be written: refused as the real ReadFile refuses it, nothing moves, and the next
    // read goes on from there; with nothing to copy, a read.
    void* const readOnly = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READONLY);
    ASSERT_NE(readOnly, nullptr);
    const struct {
        const char* name;
        void* buffer;
    } unwritable[] = {{"no buffer", nullptr}, {"a read-only page", readOnly}};
    for (const auto& c : unwritable) {
        DWORD count = Sentinel;
        SetLastError(Sentinel);
        EXPECT_FALSE(HookReadFile(handle, c.buffer, 10, &count, nullptr)) << c.name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS)) << c.name;
        EXPECT_EQ(count, 0u) << c.name;
        EXPECT_EQ(HookSetFilePointer(handle, 0, nullptr, FILE_CURRENT), 1u) << c.name;
        EXPECT_TRUE(HookReadFile(handle, c.buffer, 0, &count, nullptr)) << c.name;
        EXPECT_TRUE(HookReadFile(handle, &byte, 1, &count, nullptr)) << c.name;
        EXPECT_EQ(byte, content[1]) << c.name;
        ASSERT_EQ(HookSetFilePointer(handle, 1, nullptr, FILE_BEGIN), 1u);
    }
    VirtualFree(readOnly, 0, MEM_RELEASE);
    EXPECT_TRUE(HookCloseHandle(handle));
}

TEST_F(FileHooksTest, OverlappedReadsOfVirtualFilesFail) {
    HANDLE handle = Open("data\\script.txt", GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
    ASSERT_TRUE(IsVirtual(handle));
    ASSERT_EQ(HookSetFilePointer(handle, 20, nullptr, FILE_BEGIN), 20u);
    OVERLAPPED overlapped{};
    char buffer[16];
    DWORD count = Sentinel;
    SetLastError(Sentinel);
    EXPECT_FALSE(HookReadFile(handle, buffer, sizeof buffer, &count, &overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    EXPECT_EQ(count, Sentinel);
    EXPECT_EQ(HookSetFilePointer(handle, 0, nullptr, FILE_CURRENT), 20u);
    EXPECT_TRUE(HookReadFile(handle, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(count, sizeof buffer);
    EXPECT_TRUE(HookCloseHandle(handle));
}

TEST_F(FileHooksTest, SecondCloseReachesTheRealFunction) {
    HANDLE handle = Open("data\\bg\\01.png");
    ASSERT_TRUE(IsVirtual(handle));
    SetLastError(Sentinel);
    EXPECT_TRUE(HookCloseHandle(handle));
    EXPECT_EQ(GetLastError(), Sentinel);
    EXPECT_FALSE(IsVirtual(handle));
    SetLastError(Sentinel);
    EXPECT_FALSE(HookCloseHandle(handle));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // The value now means nothing to the hooks: reads and seeks pass through as well.
    char buffer[4];
    DWORD count = 0;
    EXPECT_FALSE(HookReadFile(handle, buffer, 4, &count, nullptr));
    EXPECT_EQ(HookSetFilePointer(handle, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    // A later open works as before and gets the cached bytes.
    HANDLE again = Open("data\\bg\\01.png");
    ASSERT_TRUE(IsVirtual(again));
    EXPECT_EQ(ReadRest(again), PackagedFiles()[1].content);
    EXPECT_TRUE(HookCloseHandle(again));
}

// A virtual handle's value is a kernel handle reserved for it: no handle the system gives out can take
// it while the file is open. A value stays reserved while its file is open, and one still open at unload stays reserved for good: the
// game may close it late, and by then the system could have handed the value to one of the game's files.
TEST_F(FileHooksTest, HandleValuesAreReservedWhileTheGameMayUseThem) {
    std::vector<HANDLE> handles;
    for (int i = 0; i < 40; ++i) {
        handles.push_back(Open(i % 2 ? "data\\bg\\01.png" : "data\\preload.bin"));
        ASSERT_TRUE(IsVirtual(handles.back()));
        DWORD flags = 0;
        EXPECT_TRUE(GetHandleInformation(handles.back(), &flags));
        EXPECT_FALSE(CloseHandle(handles.back()));  // protected from the real CloseHandle
    }
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(HookCloseHandle(handles[i]));
    }
    const std::vector<HANDLE> closed(handles.begin(), handles.begin() + 20);
    const std::vector<HANDLE> open(handles.begin() + 20, handles.end());
    // Every value was distinct while open.
    std::sort(handles.begin(), handles.end());
    EXPECT_EQ(std::adjacent_find(handles.begin(), handles.end()), handles.end());

    ShutdownPackages();
    {
        std::lock_guard<std::mutex> lock(VirtualHandlesMutex);
        EXPECT_TRUE(VirtualHandles.empty());
    }
    DWORD flags = 0;
    for (HANDLE handle : closed) {
        EXPECT_FALSE(GetHandleInformation(handle, &flags)) << handle << " closed, yet still reserved";
    }
    for (HANDLE handle : open) {
        EXPECT_TRUE(GetHandleInformation(handle, &flags)) << handle << " was open at unload, yet released";
        EXPECT_EQ(flags & HANDLE_FLAG_PROTECT_FROM_CLOSE, static_cast<DWORD>(HANDLE_FLAG_PROTECT_FROM_CLOSE));
        EXPECT_FALSE(CloseHandle(handle));
    }
    // After unload the values mean nothing to the hooks.
    char buffer[4];
    DWORD count = 0;
    EXPECT_FALSE(HookReadFile(open[10], buffer, 4, &count, nullptr));
}

// At the end of the process a thread may have been stopped while it held the table's lock: unload
// waits a bounded time, leaves the table, and can empty it later.
TEST_F(FileHooksTest, UnloadDoesNotWaitForeverForTheLock) {
    HANDLE handle = Open("data\\bg\\01.png");
    ASSERT_TRUE(IsVirtual(handle));
    std::atomic<bool> locked{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        std::lock_guard<std::mutex> lock(VirtualHandlesMutex);
        locked = true;
        while (!release) {
            Sleep(1);
        }
    });
    while (!locked) {
        Sleep(1);
    }
    const ULONGLONG start = GetTickCount64();
    EmptyVirtualHandles();
    const ULONGLONG waited = GetTickCount64() - start;
    release = true;
    holder.join();
    EXPECT_GE(waited, 900u);
    EXPECT_LT(waited, 5000u);
    EXPECT_TRUE(IsVirtual(handle));
    EmptyVirtualHandles();
    EXPECT_FALSE(IsVirtual(handle));
}

// LoadPackages takes the library's own file through ModuleHandle and the game folder from the
// executable's path. Here the test program stands in for both.
TEST_F(PackageFolderTest, LoadPackagesFindsTheLibraryAndTheGameFolder) {
    wchar_t executable[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, executable, MAX_PATH), 0u);
    const std::filesystem::path executablePath(executable);

    ModuleHandle = GetModuleHandleW(nullptr);
    LoadPackages();
    EXPECT_EQ(std::wstring(GameDirectory), executablePath.parent_path().wstring());
    EXPECT_EQ(MasterSecret, MasterSecretOf(executablePath));
    ShutdownPackages();

    // No library path: nothing is loaded, not even the game folder.
    GameDirectory[0] = L'\0';
    ModuleHandle = reinterpret_cast<HMODULE>(0x10);
    LoadPackages();
    EXPECT_EQ(GameDirectory[0], L'\0');
    EXPECT_TRUE(MasterSecret.empty());
    ModuleHandle = nullptr;
}

// A CreateFileA made while the thread is inside HookCreateFileA's own work goes to the real function, also
// for a packaged path; another thread is not affected. A call that the hook passes on has left the hook by
// the time the real function runs: whatever that function calls is a call like any other.
std::uint64_t RealCreateFileA = 0;
bool FlagSeenByRealFunction = true;
HANDLE CalledFromRealFunction = nullptr;

HANDLE WINAPI CreateFileThatOpensAgain(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                       DWORD disposition, DWORD flags, HANDLE templateFile) {
    if (CalledFromRealFunction == nullptr) {
        FlagSeenByRealFunction = InsideCreateFileHook;
        CalledFromRealFunction = HookCreateFileA("data\\script.txt", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    return TrampolineTo<decltype(&CreateFileA)>(RealCreateFileA)(name, access, share, security, disposition, flags,
                                                                 templateFile);
}

TEST_F(FileHooksTest, CreateFileInsideTheHooksOwnWorkGoesToTheRealFunction) {
    InsideCreateFileHook = true;
    HANDLE nested = Open("data\\script.txt");
    HANDLE otherThread = nullptr;
    std::thread other([&] { otherThread = Open("data\\script.txt"); });
    other.join();
    EXPECT_TRUE(InsideCreateFileHook) << "a nested call must leave the flag to the call it is nested in";
    InsideCreateFileHook = false;
    ASSERT_NE(nested, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(IsVirtual(nested));
    EXPECT_EQ(ReadRest(nested), Bytes("original data/script.txt"));
    EXPECT_TRUE(IsVirtual(otherThread));
    EXPECT_EQ(ReadRest(otherThread), ScriptBytes());

    RealCreateFileA = pfnCreateFileA;
    pfnCreateFileA = reinterpret_cast<std::uintptr_t>(&CreateFileThatOpensAgain);
    HANDLE outer = Open("plain.txt");
    pfnCreateFileA = RealCreateFileA;
    ASSERT_NE(outer, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(FlagSeenByRealFunction);
    EXPECT_FALSE(InsideCreateFileHook);
    EXPECT_TRUE(IsVirtual(CalledFromRealFunction));
    for (HANDLE handle : {nested, otherThread, outer, CalledFromRealFunction}) {
        EXPECT_TRUE(HookCloseHandle(handle));
    }
}

TEST_F(FileHooksTest, NoPackageMeansNothingIsServed) {
    ShutdownPackages();
    HANDLE handle = Open("data\\script.txt");
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(IsVirtual(handle));
    EXPECT_EQ(ReadRest(handle), Bytes("original data/script.txt"));
    EXPECT_TRUE(HookCloseHandle(handle));
    // An open of a key that is in the index once the index is empty, straight through OpenVirtualFile.
    EXPECT_EQ(OpenVirtualFile(HashPathKey("data/script.txt")), INVALID_HANDLE_VALUE);
}

}  // namespace
