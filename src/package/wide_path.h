#pragma once
// The reader keeps paths as wide text: UTF-16 on Windows, UTF-32 where wchar_t is 32 bits wide (the
// native build). A std::filesystem::path converts wide text through the "C" locale there, which
// knows no character beyond ASCII; going through char32_t converts to and from UTF-8 instead.
#include <filesystem>
#include <string>

inline std::filesystem::path PathFromWide(const std::wstring& text) {
    if constexpr (sizeof(wchar_t) == sizeof(char32_t)) {
        return std::filesystem::path(std::u32string(text.begin(), text.end()));
    } else {
        return std::filesystem::path(text);
    }
}

inline std::wstring WideFromPath(const std::filesystem::path& path) {
    if constexpr (sizeof(wchar_t) == sizeof(char32_t)) {
        const std::u32string text = path.u32string();
        return std::wstring(text.begin(), text.end());
    } else {
        return path.wstring();
    }
}
