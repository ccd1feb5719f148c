#pragma once
// Lists a package with the library's own reader, and checks that the game can open its entries.
#include <cstddef>
#include <filesystem>
#include <ostream>

// Reads a package with the reader's own code (for the given library) and prints its index and
// manifest paths, and says when the manifest gives no paths; with check, also checks every entry's
// bytes in pieces (CheckEntryBytes) and tells apart those that are damaged from those that are whole
// but too large for the library to open (WhyLibraryCannotOpen). It marks, too, without counting them
// as problems, the entries that a game that is not large-address-aware may not hold (alone or as
// preloaded entries together) and those whose bytes nothing can check. Returns the number of problems
// a check found (0 without check): damaged entries, entries too large, entries memory did not suffice
// to check, and a manifest that gives no paths. A package the reader would not use throws, saying
// why. Uses and then empties the reader's globals.
std::size_t ListPackage(const std::filesystem::path& library, const std::filesystem::path& package, bool check,
                        std::ostream& out);
