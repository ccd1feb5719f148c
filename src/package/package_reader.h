#pragma once
// The package reader's global state and the load and shutdown that fill and empty it.
//
// LoadPackagesFrom runs once, on the loading thread before any hook exists: it derives the master
// secret from the library's own file, reads the header, index and manifest of every package in
// PackageNames found in the game folder, and keeps one open stream per accepted package. From then
// on until ShutdownPackageReader the globals below are only read (the streams are read and seeked by
// GetPackageEntryData under EntryDataMutex).
//
// A package that cannot be opened, decrypted or validated is skipped; one whose reading fails part
// way is dropped and leaves nothing behind. Nothing here throws; the load says why each package was
// not used only through its return value, which the library ignores.
#include "package/digest32.h"
#include "package/package_format.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

// Room for a path with its NUL, as Windows' MAX_PATH.
inline constexpr std::size_t MaxPathLength = 260;

// Separator between the game folder and a package name.
#ifdef _WIN32
inline constexpr wchar_t PathSeparator = L'\\';
#else
inline constexpr wchar_t PathSeparator = L'/';
#endif

struct PackageStream {
    std::ifstream stream;
    std::uint64_t dataOffset = 0;
};

struct PackageIndexRecord {
    std::uint32_t packageNumber = 0;  // position of the package's stream in PackageStreams
    PackageEntry entry;

    friend bool operator==(const PackageIndexRecord&, const PackageIndexRecord&) = default;
};

// Names of the package files in the game folder, in the order they are tried.
extern std::vector<std::wstring> PackageNames;
// One element per accepted package, in order of acceptance.
extern std::vector<PackageStream> PackageStreams;
// Every entry of every accepted package; the first package, and in it the first entry, wins a key.
extern std::map<Digest32, PackageIndexRecord> PackageIndex;
// Stored (still encoded) bytes of the entries whose method says preloaded.
extern std::map<Digest32, std::vector<std::uint8_t>> PreloadedEntries;
// Manifest records: the first record of a key wins; a path takes the key of the last record taken.
extern std::map<Digest32, std::wstring> ManifestKeyToPath;
extern std::map<std::wstring, Digest32> ManifestPathToKey;
// Path key of "internal/manifest".
extern Digest32 ManifestKey;
// The game folder without a trailing separator; empty until the load sets it (then nothing is packaged).
extern wchar_t GameDirectory[MaxPathLength];

// How the load went for one name of PackageNames. The library ignores it (a package that is not used
// is simply not packaged); vornide-pack list tells the translator.
enum class PackageStatus : std::uint8_t {
    Accepted,
    NotTried,        // no master secret (the library's own file could not be read) or no game folder
    PathTooLong,     // the game folder, a separator, the name and a NUL need more than MaxPathLength
    CannotOpen,
    HeaderRejected,  // shorter than a header, or the header does not authenticate: damaged, or made
                     // for another library file (the two cannot be told apart)
    WrongMagic,      // the header authenticates but does not hold the package magic
    IndexRejected,   // the index is cut short, does not authenticate, or claims more records than it holds
    Dropped,         // reading it ran out of memory
};

// The whole load, given the library's own file (empty: it could not be found) and the game folder
// (without trailing separator). Returns one status per name of PackageNames, in order (none if even
// that list cannot be had). Never throws.
std::vector<PackageStatus> LoadPackagesFrom(const std::wstring& libraryPath, const std::wstring& gameDirectory);

// Closes the streams and empties every package container and MasterSecret, in that order; calls
// emptyVirtualFiles (if not null) where the table of open virtual files is to be emptied, between
// the index and the entry cache. GameDirectory and PackageNames are kept. Safe to call twice.
void ShutdownPackageReader(void (*emptyVirtualFiles)());

// Whether a manifest's plaintext is whole: records of a key and a path ending in its zero unit, back
// to back to its end. The load takes no record from one that is not (vornide-pack list says so).
bool IsWholeManifest(const std::vector<std::uint8_t>& plain);

// Reads exactly `size` bytes at an absolute position into `buffer` (resized to size). Clears the
// stream's failure state first, and fails without allocating when the file is too short: false
// means nothing usable was read. Used by the loader and by entry fetches.
bool ReadPackageBytes(std::ifstream& stream, std::uint64_t position, std::uint64_t size,
                      std::vector<std::uint8_t>& buffer);

// Reads the stored bytes of an entry from its package (ReadPackageBytes at the package's data
// offset plus the entry's offset).
bool ReadStoredBytes(PackageStream& package, const PackageEntry& entry, std::vector<std::uint8_t>& out);
// The same for an indexed entry, from the stream of its package; false too when that stream is
// missing or closed.
bool ReadStoredBytes(const PackageIndexRecord& record, std::vector<std::uint8_t>& out);
