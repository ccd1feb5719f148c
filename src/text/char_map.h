#pragma once
// The character map: while a remappable font is selected, each unit of drawn text that is a key is
// drawn as its value. Filled once at start-up from the character table, read-only afterwards, so
// any number of threads read it without a lock.
#include <cstddef>
#include <string>
#include <unordered_map>

extern std::unordered_map<wchar_t, wchar_t> CharMap;

// Fills CharMap from CharPairs, in table order (of two rows with one source the later wins).
// Returns the number of entries.
std::size_t FillCharMap();

// Replaces, in place, every unit of `text` that is a key of CharMap by its value. The length never
// changes. Logs one line when anything was replaced.
void RemapString(std::wstring& text);

// Replaces `unit` by its value and returns true when it is a key of CharMap; otherwise leaves it
// and returns false.
bool RemapChar(wchar_t& unit);
