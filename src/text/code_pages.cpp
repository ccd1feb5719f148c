/*
 * Converts bytes in a code page to UTF-16: one MultiByteToWideChar call sizes the result, and a
 * second fills it.
 */
#include "text/code_pages.h"

#include <climits>

std::wstring BytesToWide(std::string_view bytes, UINT codePage) {
    // A size past INT_MAX would not fit the API's int length.
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        return {};
    }
    const int length = static_cast<int>(bytes.size());
    const int needed = MultiByteToWideChar(codePage, 0, bytes.data(), length, nullptr, 0);
    if (needed <= 0) {
        return {};
    }
    std::wstring result(static_cast<std::size_t>(needed), L'\0');
    MultiByteToWideChar(codePage, 0, bytes.data(), length, result.data(), needed);
    return result;
}
