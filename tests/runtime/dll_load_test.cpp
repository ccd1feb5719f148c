#include <windows.h>

#include <gtest/gtest.h>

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

TEST(DllLoad, LoadsAndFreesRepeatedly) {
    for (int i = 0; i < 3; ++i) {
        HMODULE module = LoadLibraryW(VORNIDE_DLL_NAME);
        ASSERT_NE(module, nullptr);
        EXPECT_TRUE(FreeLibrary(module));
        EXPECT_TRUE(UnloadedSoon());
    }
}

}  // namespace
