#pragma once
// Whether the bytes of a packaged entry are whole, checked as the library decodes them (decrypted,
// then decompressed to exactly the decoded size) but in pieces: in memory that does not grow with
// the entry, so that an entry too large for the 32-bit library to open is still checked.
#include "package/package_reader.h"

#include <optional>
#include <string>

// Why the library would find the entry's bytes damaged (cut short, not authentic, not a zstd frame
// of exactly its decoded size), or nothing when they are whole. Needs the reader's globals of a load.
// Throws std::bad_alloc when even the pieces (and zstd's window) cannot be had.
std::optional<std::string> WhyEntryDamaged(const PackageIndexRecord& record);
