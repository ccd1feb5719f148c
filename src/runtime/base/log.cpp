#include "runtime/base/log.h"

#include <atomic>

#include "runtime/base/init_order.h"

#ifdef _WIN32
#include <windows.h>
#endif

VORNIDE_INIT(PlaceLogStream) std::wofstream LogStream;

namespace {

#ifdef _WIN32
constexpr LogSink DefaultLogSink = &DebugOutputSink;
#else
constexpr LogSink DefaultLogSink = nullptr;
#endif

// Constant-initialised, so a line raised by another static object's constructor finds it set.
std::atomic<LogSink> CurrentLogSink{DefaultLogSink};

#ifdef _WIN32
// Whether a debug-output monitor has its buffer open. Opening the mapping is a kernel round trip,
// so the answer is kept for a second; a monitor started meanwhile sees lines from then on.
constexpr DWORD MonitorRecheckMilliseconds = 1000;
std::atomic<bool> MonitorSeen{false};
std::atomic<DWORD> MonitorCheckedAt{0};
std::atomic<bool> MonitorChecked{false};

bool DebugMonitorListening() noexcept {
    const DWORD now = GetTickCount();
    if (!MonitorChecked.load(std::memory_order_relaxed) ||
        now - MonitorCheckedAt.load(std::memory_order_relaxed) >= MonitorRecheckMilliseconds) {
        // Several threads may look at once; each stores the same kind of answer.
        MonitorCheckedAt.store(now, std::memory_order_relaxed);
        MonitorChecked.store(true, std::memory_order_relaxed);
        // Lines are raised inside the game's own calls: the look leaves its last-error code alone.
        const DWORD lastError = GetLastError();
        const HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, L"DBWIN_BUFFER");
        MonitorSeen.store(mapping != nullptr, std::memory_order_relaxed);
        if (mapping != nullptr) {
            CloseHandle(mapping);
        }
        SetLastError(lastError);
    }
    return MonitorSeen.load(std::memory_order_relaxed);
}
#endif

}  // namespace

LogSink SetLogSink(LogSink sink) noexcept {
    return CurrentLogSink.exchange(sink);
}

LogSink ActiveLogSink() noexcept {
    const LogSink sink = CurrentLogSink.load(std::memory_order_acquire);
#ifdef _WIN32
    if (sink == &DebugOutputSink && !IsDebuggerPresent() && !DebugMonitorListening()) {
        return nullptr;
    }
#endif
    return sink;
}

#ifdef _WIN32
void DebugOutputSink(const wchar_t* line, std::size_t length) noexcept {
    // One OutputDebugStringW call per line, with its line end; long lines are cut into pieces.
    const DWORD lastError = GetLastError();
    constexpr std::size_t Capacity = 1024;
    wchar_t text[Capacity];
    std::size_t done = 0;
    do {
        const std::size_t piece = length - done < Capacity - 2 ? length - done : Capacity - 2;
        for (std::size_t i = 0; i < piece; ++i) {
            text[i] = line[done + i];
        }
        done += piece;
        std::size_t end = piece;
        if (done == length) {
            text[end++] = L'\n';
        }
        text[end] = L'\0';
        OutputDebugStringW(text);
    } while (done < length);
    SetLastError(lastError);
}
#endif
