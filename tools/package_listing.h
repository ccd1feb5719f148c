#pragma once
// Lists a package with the library's own reader, and checks that the game can open its entries.
#include <cstddef>
#include <filesystem>
#include <ostream>

// Reads a package with the reader's own code (for the given library) and prints its index and
// manifest paths, and says when the manifest gives no paths; with check, also decodes every entry
// (one at a time) and tells those that need more than LibraryFetchLimit. Returns the number of
// problems a check found (0 without check): entries that failed to decode or are too large, and a
// manifest that gives no paths. A package the reader would not use throws, saying why. Uses and then
// empties the reader's globals.
std::size_t ListPackage(const std::filesystem::path& library, const std::filesystem::path& package, bool check,
                        std::ostream& out);
