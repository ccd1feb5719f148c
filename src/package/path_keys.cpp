/*
 * Turns a path the game opens into the key of a packaged entry. The path is made absolute against
 * the current directory, made relative to GameDirectory with "/" separators, encoded as UTF-8,
 * digested by HashPathKey and looked up in PackageIndex. Narrow paths are read as Shift-JIS first,
 * then in the ANSI code page. Until the load sets GameDirectory, no path resolves.
 */
#include "package/path_keys.h"

#include <windows.h>
#include <shlwapi.h>

#include <algorithm>

#include "package/crypto.h"
#include "package/package_reader.h"

namespace {

constexpr UINT ShiftJisCodePage = 932;

// The path's text in one code page, without its NUL; empty when its bytes are not valid there.
std::wstring ReadNarrowPath(UINT codePage, const char* path) {
    // With a null buffer and a -1 input length, the call returns the unit count including the NUL.
    // MB_ERR_INVALID_CHARS makes invalid bytes fail instead of being replaced.
    const int length = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (length <= 0) {
        return {};
    }
    std::wstring text(static_cast<std::size_t>(length), L'\0');
    if (MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, path, -1, text.data(), length) != length) {
        return {};
    }
    // Drops the NUL counted by the -1 length, so "a.bin" gives 6 units and keeps 5.
    text.pop_back();
    return text;
}

// UTF-8 form of a relative path; empty when the conversion fails.
std::string ToUtf8(const std::wstring& text) {
    std::string utf8;
    if (text.empty()) {
        return utf8;
    }
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        return utf8;
    }
    utf8.assign(static_cast<std::size_t>(length), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, utf8.data(), length, nullptr, nullptr) != length) {
        utf8.clear();
        return utf8;
    }
    utf8.pop_back();
    return utf8;
}

}  // namespace

std::optional<Digest32> ResolveAnsiPackageKey(const char* path) {
    if (path == nullptr) {
        return std::nullopt;
    }
    // An empty reading (the bytes are invalid in that code page) is never looked up.
    const std::wstring shiftJis = ReadNarrowPath(ShiftJisCodePage, path);
    if (!shiftJis.empty()) {
        if (auto key = ResolvePackageKey(shiftJis.c_str())) {
            return key;
        }
    }
    const std::wstring ansi = ReadNarrowPath(CP_ACP, path);
    // When the ANSI reading matches the Shift-JIS one (ASCII paths, or an ANSI page of 932), the
    // same text was already looked up and failed.
    if (ansi.empty() || ansi == shiftJis) {
        return std::nullopt;
    }
    return ResolvePackageKey(ansi.c_str());
}

std::optional<Digest32> ResolvePackageKey(const wchar_t* path) {
    if (path == nullptr) {
        return std::nullopt;
    }
    std::wstring relative;
    if (!MakePackageRelativePath(path, relative)) {
        return std::nullopt;
    }
    const Digest32 key = HashPathKey(ToUtf8(relative));
    if (PackageIndex.find(key) == PackageIndex.end()) {
        return std::nullopt;
    }
    return key;
}

bool MakePackageRelativePath(const wchar_t* path, std::wstring& relativePath) {
    // An empty GameDirectory means the load never set it, so no path can be made relative.
    if (path == nullptr || GameDirectory[0] == L'\0') {
        return false;
    }
    wchar_t absolute[MAX_PATH];
    const DWORD length = GetFullPathNameW(path, MAX_PATH, absolute, nullptr);
    if (length == 0 || length >= MAX_PATH) {
        return false;
    }
    wchar_t relative[MAX_PATH];
    if (!PathRelativePathToW(relative, GameDirectory, FILE_ATTRIBUTE_DIRECTORY, absolute, FILE_ATTRIBUTE_NORMAL)) {
        return false;
    }
    std::wstring text(relative);
    // For example, ".\data\a.bin" becomes "data/a.bin", the form the keys are digested from.
    if (text.size() >= 2 && text[0] == L'.' && text[1] == L'\\') {
        text.erase(0, 2);
    }
    std::replace(text.begin(), text.end(), L'\\', L'/');
    relativePath = std::move(text);
    return true;
}
