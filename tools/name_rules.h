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
