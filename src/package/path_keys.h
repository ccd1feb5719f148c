#pragma once
// Path keys: a file path as the game hands it to CreateFileA, turned into the key of a packaged
// entry. A key is the digest of the path relative to the game folder, "/"-separated, in UTF-8.
// Nothing is cached between calls; every call works from the path, the current directory,
// GameDirectory and PackageIndex. Memory exhaustion surfaces as std::bad_alloc to the caller.
#include <optional>
#include <string>

#include "package/digest32.h"

// A narrow path read as Shift-JIS first and, only when that finds nothing and reads differently,
// in the process ANSI code page. Empty when the path is not packaged (or is null).
std::optional<Digest32> ResolveAnsiPackageKey(const char* path);

// A wide path made relative, encoded, digested and looked up in PackageIndex.
std::optional<Digest32> ResolvePackageKey(const wchar_t* path);

// A wide path made absolute (against the current directory) and then relative to GameDirectory,
// with "/" separators and no leading "./". Assigns relativePath and returns true only on success.
bool MakePackageRelativePath(const wchar_t* path, std::wstring& relativePath);
