#pragma once
// What the library can open in the game's 32-bit process: one rule, which pack holds every entry to
// (before a file is read, from its size alone, and once it is encoded) and list --check tells.
#include "file_rules.h"
#include "package/package_format.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// What a game that is not large-address-aware (as most are) can count on having at once: the
// largest block that a fresh 32-bit process that has loaded the library got under Wine
// (bench/package/game_memory_bench). The game's own memory comes on top, and Windows lays out a
// process otherwise: a figure to warn by, where the limit above is one to refuse by. A variable only
// so that tests reach it with small files.
extern std::uint64_t UnawareGameMemory;

// Why a game that is not large-address-aware may fail to open this entry that the library can open
// (what it needs at once, against UnawareGameMemory), or nothing.
std::optional<std::string> WhyGameMayNotHold(const PackageEntry& entry);

// What the preloaded ones among `entries` need at once in the game: their stored bytes, read at its
// start and kept until it exits, and on top the most that opening one of them adds. Why that is more
// than a game that is not large-address-aware can count on ("need 600.00 MiB at once ...", the
// caller names them), or nothing; nothing, too, for fewer than two preloaded entries (one alone is
// WhyGameMayNotHold's).
std::optional<std::string> WhyGameMayNotHoldPreloaded(const std::vector<PackageEntry>& entries);

// The same for a file of `size` bytes to be stored as `storage` says, known before it is read: what
// the entry will need at the least (a frame of nothing, for what is compressed).
std::optional<std::string> WhyLibraryCannotOpenFile(std::uint64_t size, Storage storage);

// The way of storing the file at `relative` (its `size` bytes; `frame`, the size of its zstd frame
// where that is known) that the library would open, best first, as advice: "store it plain
// (--method 'a.mpg=store'), which needs 350.00 MiB", quoted for the platform's shell; or that there
// is none. Leaves out the way of `method`, the entry's own.
std::string WhatTheLibraryOpens(const std::string& relative, std::uint64_t size, std::optional<std::uint64_t> frame,
                                std::uint8_t method);
// The same against what a game that is not large-address-aware can count on.
std::string WhatAGameHolds(const std::string& relative, std::uint64_t size, std::optional<std::uint64_t> frame,
                           std::uint8_t method);
// Both for an entry as a package holds it: the file's size and frame are taken from its sizes.
std::string WhatTheLibraryOpens(const std::string& relative, const PackageEntry& entry);
std::string WhatAGameHolds(const std::string& relative, const PackageEntry& entry);
