#pragma once
// Whether the bytes of a packaged entry are whole, checked as the library decodes them (decrypted,
// then decompressed to exactly the decoded size) but in pieces: in memory that does not grow with
// the entry, so that an entry too large for the 32-bit library to open is still checked.
#include "package/package_reader.h"

#include <optional>
#include <string>

struct EntryCheck {
    // Why the library would find the entry's bytes damaged (cut short, not authentic, not zstd frames
    // of exactly its decoded size, a zstd checksum that does not match), or nothing.
    std::optional<std::string> damage;
    // Why bytes that pass could still have been changed: nothing in the package can tell (stored
    // plain, or compressed without zstd's checksum and not encrypted), or nothing when they could not.
    std::optional<std::string> uncheckable;
};
// Checks an entry's bytes. Needs the reader's globals of a load. Throws std::bad_alloc when even the
// pieces (and zstd's window) cannot be had.
EntryCheck CheckEntryBytes(const PackageIndexRecord& record);
