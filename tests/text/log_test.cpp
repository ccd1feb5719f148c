/*
 * Tests the Log front end through a LogCapture sink. A line arrives as the formatted message
 * alone, with no newline or prefix, whatever its length. A null sink disables logging, and lines
 * from concurrent threads arrive whole and in each thread's order.
 */
#include "runtime/base/log.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"

namespace {

TEST(Log, LineIsTheFormattedMessageAlone) {
    LogCapture log;
    Log(L"Loaded {} character mappings.", 2999);
    Log(L"Initialization finished.");
    // The string_view carries an embedded NUL through formatting: 18 units of prefix, the 4 units,
    // a quote, 6 for " with " and 12 for the name give the 41 units expected.
    Log(L"TextOutW string: \"{}\" with {}", std::wstring_view(L"ab\0c", 4), L"Unknown Font");
    const std::vector<std::wstring> lines = log.Take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], L"Loaded 2999 character mappings.");
    EXPECT_EQ(lines[1], L"Initialization finished.");
    EXPECT_EQ(lines[2], std::wstring(L"TextOutW string: \"ab\0c\" with Unknown Font", 41));
}

TEST(Log, NullSinkDropsEveryLine) {
    LogCapture log;
    // This returns Collect, the capture's sink, which is put back below; with no sink installed,
    // LogEnabled reports false.
    const LogSink capturing = SetLogSink(nullptr);
    EXPECT_FALSE(LogEnabled());
    Log(L"dropped {}", 1);
    EXPECT_EQ(SetLogSink(capturing), nullptr);
    EXPECT_TRUE(LogEnabled());
    Log(L"kept {}", 2);
    const std::vector<std::wstring> lines = log.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], L"kept 2");
}

TEST(Log, LongLinesArriveWhole) {
    LogCapture log;
    const std::wstring text(5000, L'x');
    // 5000 units plus two brackets, 5002 in all, must arrive as one line rather than being cut or
    // split.
    Log(L"[{}]", text);
    const std::vector<std::wstring> lines = log.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], L"[" + text + L"]");
}

TEST(Log, ConcurrentCallsDeliverEveryLineIntact) {
    LogCapture log;
    constexpr int Threads = 4;
    constexpr int PerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        // Padding of 0 to 299 units varies the lines' lengths, so a line mixed with another
        // thread's would fail the exact comparison.
        threads.emplace_back([t] {
            for (int i = 0; i < PerThread; ++i) {
                Log(L"thread {} line {} {}", t, i, std::wstring(static_cast<std::size_t>(i % 300), L'z'));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::vector<std::wstring> lines = log.Take();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(Threads * PerThread));
    std::vector<int> next(Threads, 0);
    for (const std::wstring& line : lines) {
        int t = -1;
        int i = -1;
        // swscanf returns 2 only when both numbers were read from the prefix.
        ASSERT_EQ(swscanf(line.c_str(), L"thread %d line %d", &t, &i), 2) << "garbled";
        ASSERT_TRUE(t >= 0 && t < Threads);
        // next[t] counts the lines already seen from thread t, so its lines must come as 0, 1, 2
        // and so on.
        EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << "lines of one thread out of order";
        const std::wstring expected = L"thread " + std::to_wstring(t) + L" line " + std::to_wstring(i) + L" " +
                                      std::wstring(static_cast<std::size_t>(i % 300), L'z');
        EXPECT_EQ(line, expected);
    }
}

TEST(Log, StreamIsNeverOpenedByTheLibrary) {
    EXPECT_FALSE(LogStream.is_open());
    Log(L"a line {}", 1);
    EXPECT_FALSE(LogStream.is_open());
}

}  // namespace
