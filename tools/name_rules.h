#pragma once
// Which relative paths the game can open: the rule for the names of the files a package holds.
#include <optional>
#include <string>
#include <string_view>

// Why the game could never open a file at this path relative to the game folder (UTF-8, "/"
// separators), or nothing when it can. The library keys the path that the game hands to CreateFileA
// as Windows makes it absolute: names that Windows changes on the way, and paths longer than any game
// folder leaves room for, never come out as the key of such a file.
std::optional<std::string> WhyGameCannotOpen(std::string_view relativePath);

// The device Windows opens in place of a file of this name (UTF-8, one name of a path), or nothing.
// Windows 10 and earlier go by the part before the first dot, spaces at its end dropped, in any letter
// case: "nul.txt", "Com1 .log" and "CONIN$" are devices there (Windows 11 looks at the whole name only).
std::optional<std::string> DeviceNamed(std::string_view name);
