#pragma once
// The one diagnostic call: a wide "{}" format text and its values. Nothing that happens inside
// reaches the caller; it is safe to call from any thread at any time.
#include <fmt/xchar.h>

#include <fstream>
#include <string_view>

// Writes one finished line to the sink. Never throws.
void WriteLogLine(std::wstring_view line) noexcept;

template <typename... Args>
void Log(fmt::wformat_string<Args...> format, Args&&... args) noexcept {
    try {
        fmt::basic_memory_buffer<wchar_t, 256> line;
        fmt::format_to(std::back_inserter(line), format, std::forward<Args>(args)...);
        WriteLogLine(std::wstring_view(line.data(), line.size()));
    } catch (...) {
        // A line that cannot be formatted is dropped.
    }
}

// Kept for a file sink; default-constructed, never opened by the library itself.
extern std::wofstream LogStream;
