/*
 * Collects logged lines for tests by installing Collect as the log sink for as long as a
 * LogCapture lives. Lines and their mutex are function-local statics, so every instance shares one
 * list; Take hands over the lines gathered so far and leaves the list empty.
 */
#pragma once
// Collects the lines that the library logs, for tests. Install() replaces the sink; the destructor
// puts the previous one back.
#include <mutex>
#include <string>
#include <vector>

#include "runtime/base/log.h"

class LogCapture {
public:
    // SetLogSink returns the sink it replaces, which the destructor reinstalls.
    LogCapture() : previous_(SetLogSink(&Collect)) { Lines().clear(); }
    ~LogCapture() { SetLogSink(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::wstring> Take() {
        const std::lock_guard<std::mutex> lock(Mutex());
        std::vector<std::wstring> lines;
        lines.swap(Lines());
        return lines;
    }

private:
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<std::wstring>& Lines() {
        static std::vector<std::wstring> lines;
        return lines;
    }
    // No exception may leave a noexcept function without ending the process, so a failed lock or
    // allocation drops the line instead.
    static void Collect(const wchar_t* line, std::size_t length) noexcept {
        try {
            // Log may be called from several threads at once, so every append is serialised here.
            const std::lock_guard<std::mutex> lock(Mutex());
            Lines().emplace_back(line, length);
        } catch (...) {
        }
    }

    LogSink previous_;
};
