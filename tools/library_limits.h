#pragma once
// What the library can open in the game's 32-bit process: one rule, which pack holds every entry to
// (before a file is read, from its size alone, and once it is encoded) and list --check tells.
#include "file_rules.h"
#include "package/package_format.h"

#include <cstdint>
#include <optional>
#include <string>

// What the library holds at once to open an entry in the game: it decodes an entry whole, from the
// stored bytes (read then, or kept since the load when preloaded) through their decrypted copy to the
// decoded file, each in one block.
std::uint64_t LibraryFetchMemory(const PackageEntry& entry);
// The most an entry may need for the library to open it. The game's 32-bit process has 2 GiB of
// address space for everything it holds; blocks of hundreds of MiB fit in half of that, rarely more.
// 1 GiB; a variable only so that tests reach it with small files.
extern std::uint64_t LibraryFetchLimit;

// Why the library cannot open this entry in the game (what it needs at once, against what it can
// have), or nothing when it can.
std::optional<std::string> WhyLibraryCannotOpen(const PackageEntry& entry);

// The same for a file of `size` bytes to be stored as `storage` says, known before it is read: what
// the entry will need at the least (a frame of nothing, for what is compressed).
std::optional<std::string> WhyLibraryCannotOpenFile(std::uint64_t size, Storage storage);

// The way of storing the file at `relative` (its `size` bytes; `frame`, the size of its zstd frame
// where that is known) that the library would open, best first, as advice: "store it plain
// (--method 'a.mpg=store'), which needs 350.00 MiB"; or that there is none. Leaves out the way of
// `method`, the entry's own.
std::string WhatTheLibraryOpens(const std::string& relative, std::uint64_t size, std::optional<std::uint64_t> frame,
                                std::uint8_t method);
