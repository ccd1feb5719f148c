#include <windows.h>

#include <gtest/gtest.h>

#include "support/process_threads.h"

namespace {

using QuillmereFn = void (*)();

// The library's start-up thread holds a reference until its work is done, so the library leaves the
// process a moment after the game's FreeLibrary. Waits for that, as a game that goes on running would.
bool UnloadedSoon() {
    for (int i = 0; i < 5000 && GetModuleHandleW(VORNIDE_DLL_NAME) != nullptr; ++i) Sleep(1);
    return GetModuleHandleW(VORNIDE_DLL_NAME) == nullptr;
}

TEST(DllLoad, ExportFoundByNameAndOrdinalAndCallable) {
    HMODULE module = LoadLibraryW(VORNIDE_DLL_NAME);
    ASSERT_NE(module, nullptr) << "LoadLibraryW failed with " << GetLastError();

    auto byName = reinterpret_cast<QuillmereFn>(GetProcAddress(module, "Quillmere"));
    auto byOrdinal = reinterpret_cast<QuillmereFn>(GetProcAddress(module, MAKEINTRESOURCEA(1)));
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(byName, byOrdinal);
    EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(2)), nullptr);

    byName();
    byName();

    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_TRUE(UnloadedSoon());
}

// The start-up thread of each load ends a moment after the library has gone: the test program holds it, and waits
// for it before the process ends (Wine may hang a process that ends while one of its threads is ending).
TEST(DllLoad, LoadsAndFreesRepeatedly) {
    const unsigned held = ThreadsOfLibrariesHeld();
    for (unsigned i = 0; i < 3; ++i) {
        HMODULE module = LoadLibraryW(VORNIDE_DLL_NAME);
        ASSERT_NE(module, nullptr);
        EXPECT_TRUE(FreeLibrary(module));
        EXPECT_TRUE(UnloadedSoon());
        EXPECT_EQ(ThreadsOfLibrariesHeld(), held + i + 1);
    }
    EXPECT_TRUE(WaitForThreadsOfLibrariesToEnd(10000));
}

}  // namespace
