// Freeing the library while a game thread is inside one of its hooks: the call must come back through the
// library's code, so the library has to stay mapped until the call has left.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(UnloadInFlight, ThreadBlockedInsideReadFileHookReturnsSafely) {
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));

    HMODULE patch = LoadLibraryW(VORNIDE_DLL_NAME);
    ASSERT_NE(patch, nullptr);

    // The reader enters the ReadFile hook, which passes the call on to the real ReadFile; that blocks on
    // the empty pipe, with the hook's frame below it.
    std::atomic<bool> entered{false};
    char got = 0;
    DWORD count = 0;
    BOOL readResult = FALSE;
    std::thread reader([&] {
        entered = true;
        readResult = ReadFile(readEnd, &got, 1, &count, nullptr);
    });
    while (!entered) Sleep(1);
    Sleep(100);

    // The writer fills the pipe while FreeLibrary is under way. It must be running before FreeLibrary
    // takes the loader lock: a thread that is still starting waits for that lock.
    std::atomic<bool> writerRunning{false};
    std::thread writer([&] {
        writerRunning = true;
        Sleep(300);
        DWORD written = 0;
        WriteFile(writeEnd, "x", 1, &written, nullptr);
    });
    while (!writerRunning) Sleep(1);

    EXPECT_TRUE(FreeLibrary(patch));
    reader.join();
    writer.join();

    EXPECT_TRUE(readResult);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(got, 'x');
    // The library leaves (its start-up thread may hold it a moment longer) and the process goes on.
    for (int i = 0; i < 5000 && GetModuleHandleW(VORNIDE_DLL_NAME) != nullptr; ++i) Sleep(1);
    EXPECT_EQ(GetModuleHandleW(VORNIDE_DLL_NAME), nullptr);
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
}

}  // namespace
