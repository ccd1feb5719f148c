/*
 * Sends each finished log line, with a line end added, to OutputDebugStringW on Windows; elsewhere
 * the line is dropped.
 */
#include "runtime/log.h"

#include "runtime/init_order.h"

#ifdef _WIN32
#include <windows.h>
#endif

VORNIDE_INIT(PlaceLogStream) std::wofstream LogStream;

void WriteLogLine(std::wstring_view line) noexcept {
#ifdef _WIN32
    try {
        std::wstring text(line);
        text += L'\n';
        OutputDebugStringW(text.c_str());
    } catch (...) {
    }
#else
    (void)line;
#endif
}
