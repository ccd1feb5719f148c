#pragma once
// The one diagnostic call: a wide "{}" format text and its values. Nothing that happens inside
// reaches the caller; it is safe to call from any thread at any time.
//
// Lines go to one sink. The default sink on Windows is OutputDebugStringW, and only while someone
// can see it (a debugger, or a debug-output monitor such as DebugView); otherwise a line is dropped
// before it is formatted, so a call costs a few loads. Elsewhere the default is to drop every line.
#include <fmt/xchar.h>

#include <cstddef>
#include <fstream>
#include <iterator>

// Receives one finished line: `length` units at `line`, followed by a NUL, with no line end of its
// own. Called on any thread, several at once; must not throw.
using LogSink = void (*)(const wchar_t* line, std::size_t length) noexcept;

// Installs a sink (null drops every line) and returns the one it replaces.
LogSink SetLogSink(LogSink sink) noexcept;

// The sink that a line raised now would reach, or null when it would go nowhere.
LogSink ActiveLogSink() noexcept;

// Whether a line raised now would be written; callers that would build a value only for the log
// ask this first.
inline bool LogEnabled() noexcept {
    return ActiveLogSink() != nullptr;
}

#ifdef _WIN32
// OutputDebugStringW with a line end, while a debugger or a debug-output monitor listens.
void DebugOutputSink(const wchar_t* line, std::size_t length) noexcept;
#endif

template <typename... Args>
void Log(fmt::wformat_string<Args...> format, Args&&... args) noexcept {
    const LogSink sink = ActiveLogSink();
    if (sink == nullptr) {
        return;
    }
    try {
        fmt::basic_memory_buffer<wchar_t, 256> line;
        fmt::vformat_to(std::back_inserter(line), fmt::basic_string_view<wchar_t>(format), fmt::make_wformat_args(args...));
        const std::size_t length = line.size();
        line.push_back(L'\0');
        sink(line.data(), length);
    } catch (...) {
        // A line that cannot be formatted (out of memory) is dropped.
    }
}

// Kept for a file sink; default-constructed and never opened by the library itself.
extern std::wofstream LogStream;
