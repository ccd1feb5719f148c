// The default sink: lines reach a debug-output monitor (the DBWIN protocol that DebugView uses), and
// are dropped unformatted while no one listens.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/base/log.h"

namespace {

// Waits up to five seconds for the sink's view of the listeners to become `expected` (it looks
// again at most once a second).
bool LogEnabledBecomes(bool expected) {
    for (int i = 0; i < 100; ++i) {
        if (LogEnabled() == expected) {
            return true;
        }
        Sleep(50);
    }
    return false;
}

TEST(DebugOutputSink, IsTheDefaultAndSilentWithoutAListener) {
    ASSERT_FALSE(IsDebuggerPresent());
    EXPECT_EQ(SetLogSink(&DebugOutputSink), &DebugOutputSink);
    EXPECT_TRUE(LogEnabledBecomes(false));
    Log(L"nobody sees this {}", 1);
}

// Lines are raised inside the game's calls, whose last-error code must come through untouched.
TEST(DebugOutputSink, LeavesTheLastErrorCodeAlone) {
    // Long enough for the sink to look for a monitor again at least once.
    const DWORD end = GetTickCount() + 1200;
    do {
        SetLastError(12345);
        Log(L"a line {}", 1);
        ASSERT_EQ(GetLastError(), 12345u);
        Sleep(20);
    } while (GetTickCount() < end);
}

TEST(DebugOutputSink, LinesReachADebugOutputMonitor) {
    const HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"DBWIN_BUFFER");
    ASSERT_NE(mapping, nullptr);
    const HANDLE bufferReady = CreateEventW(nullptr, FALSE, TRUE, L"DBWIN_BUFFER_READY");
    const HANDLE dataReady = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY");
    ASSERT_NE(bufferReady, nullptr);
    ASSERT_NE(dataReady, nullptr);
    auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 4096));
    ASSERT_NE(view, nullptr);

    ASSERT_TRUE(LogEnabledBecomes(true));
    SetLastError(12345);
    Log(L"Loaded {} character mappings.", 2999);
    EXPECT_EQ(GetLastError(), 12345u);
    ASSERT_EQ(WaitForSingleObject(dataReady, 5000), WAIT_OBJECT_0);
    DWORD processId = 0;
    std::memcpy(&processId, view, sizeof processId);
    EXPECT_EQ(processId, GetCurrentProcessId());
    EXPECT_STREQ(view + sizeof(DWORD), "Loaded 2999 character mappings.\n");

    UnmapViewOfFile(view);
    CloseHandle(dataReady);
    CloseHandle(bufferReady);
    CloseHandle(mapping);
}

}  // namespace
