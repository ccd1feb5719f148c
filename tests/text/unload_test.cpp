// The hooks keep per-thread state. A game thread that drew through them must be able to end after
// the library has been freed: nothing of the library may run at that thread's exit, and nothing may
// keep the library loaded.
#include <windows.h>

#include <gtest/gtest.h>

namespace {

HANDLE Drawn = nullptr;
HANDLE Release = nullptr;

DWORD WINAPI GameThread(LPVOID library) {
    using SelectAndDraw = BOOL (*)();
    const auto draw = reinterpret_cast<SelectAndDraw>(
        reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), "SelectAndDraw")));
    const BOOL drew = draw != nullptr && draw();
    SetEvent(Drawn);
    WaitForSingleObject(Release, INFINITE);  // outlive the library
    return drew ? 1 : 0;
}

TEST(Unload, ThreadThatUsedTheHooksEndsAfterTheLibraryIsFreed) {
    const HMODULE library = LoadLibraryW(UNLOAD_PROBE_DLL);
    ASSERT_NE(library, nullptr);
    Drawn = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE thread = CreateThread(nullptr, 0, &GameThread, library, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(Drawn, 10000), WAIT_OBJECT_0);

    EXPECT_TRUE(FreeLibrary(library));
    EXPECT_EQ(GetModuleHandleW(UNLOAD_PROBE_DLL), nullptr) << "the library stayed loaded";
    SetEvent(Release);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0) << "the thread did not end";
    DWORD drew = 0;
    GetExitCodeThread(thread, &drew);
    EXPECT_EQ(drew, 1u) << "the thread did not draw through the hooks";
    CloseHandle(thread);
    CloseHandle(Release);
    CloseHandle(Drawn);
}

}  // namespace
