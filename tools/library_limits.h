#pragma once
// What the library can open in the game's 32-bit process.
#include "package/package_format.h"

#include <cstdint>

// What the library holds at once to open an entry in the game: it decodes an entry whole, from the
// stored bytes (read then, or kept since the load when preloaded) through their decrypted copy to the
// decoded file, each in one block.
std::uint64_t LibraryFetchMemory(const PackageEntry& entry);
// The most an entry may need for the library to open it. The game's 32-bit process has 2 GiB of
// address space for everything it holds; blocks of hundreds of MiB fit in half of that, rarely more.
// 1 GiB; a variable only so that tests reach it with small files.
extern std::uint64_t LibraryFetchLimit;
