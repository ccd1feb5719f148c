#pragma once
// Package writer: makes the "Quillmere_cn.bin" files that Vornide.dll reads, and lists them with the
// reader's own code. Portable (native and MinGW builds): it shares the reader's format definitions,
// algorithms and key derivation, and reaches the system only through tool_system.h.
//
// A whole package from a folder (one entry per file under the path key of its relative path, plus
// the manifest at "internal/manifest"):
//     WriterOptions options;                                  // default: encrypted, compressed when smaller
//     options.rules.push_back({"*.ogg", Storage::Encrypt, {}}); // per-file method, last matching rule wins
//     options.rules.push_back({"script/*", {}, true});          // preload these at load
//     WritePackage("Vornide.dll", "translated", "game/Quillmere_cn.bin", options);
//
// A package made entry by entry (any method byte, any bytes):
//     auto secret = MasterSecretOf("Vornide.dll");            // or any file standing in for the DLL
//     PackageLayout layout = NewPackageLayout();
//     AddEntry(layout, EncodeEntry(HashPathKey("data/a.txt"), bytes, 7, secret));
//     AddEntry(layout, EncodeManifest({{HashPathKey("data/a.txt"), u"data/a.txt"}}, secret));
//     WriteFileAtomically("game/Quillmere_cn.bin", PackageBytes(layout, secret));
//
// Failures throw PackageWriterError with a message for the person running the tool: what failed, on
// which file, and why (in the system's words where the system gave a reason).
#include "package/crypto.h"
#include "package/package_format.h"

#include <botan/secmem.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct PackageWriterError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr int DefaultZstdLevel = 19;

// How a file is stored. Auto: encrypted, and compressed too when that makes it smaller.
enum class Storage { Auto, Store, Compress, Encrypt, Both };

// Applies to the files whose relative path ("/" separators) matches the pattern: '*' matches any run
// of characters ('/' included), '?' one character; ASCII letters match either case, and '\\' in the
// pattern matches '/'.
struct FileRule {
    std::string pattern;
    std::optional<Storage> storage;
    std::optional<bool> preload;
};

struct WriterOptions {
    int zstdLevel = DefaultZstdLevel;
    std::vector<FileRule> rules;  // in order; a later match overrides an earlier one
    // Told what the translator should know but that stops nothing (a pattern that matches no file).
    std::function<void(const std::string&)> warn;
};

struct EntryOptions {
    Storage storage = Storage::Auto;
    bool preload = false;
};

bool MatchesPattern(std::string_view pattern, std::string_view path);
EntryOptions ResolveEntryOptions(const WriterOptions& options, std::string_view relativePath);
// The method byte for a storage and the preload flag (not for Auto). Plain files cannot be preloaded.
std::uint8_t MethodFor(Storage storage, bool preload);

// Why the game could never open a file at this path relative to the game folder (UTF-8, "/"
// separators), or nothing when it can. The library keys the path that the game hands to CreateFileA
// as Windows makes it absolute: names that Windows changes on the way, and paths longer than any game
// folder leaves room for, never come out as the key of such a file.
std::optional<std::string> WhyGameCannotOpen(std::string_view relativePath);

// The master secret a library file gives: the digest of all its bytes. (WritePackage and ListPackage
// also require the file to be a 32-bit Windows DLL.)
Botan::secure_vector<std::uint8_t> MasterSecretOf(const std::filesystem::path& library);
// Why these bytes are not a 32-bit Windows DLL, or nothing when they are one: what a package is made
// for must be one.
std::optional<std::string> WhyNotWindowsDll(std::span<const std::uint8_t> bytes);
// The headers of a 32-bit Windows DLL and then body: a stand-in library that tests and benchmarks
// make packages for.
std::vector<std::uint8_t> StandInLibrary(std::span<const std::uint8_t> body);
std::vector<std::uint8_t> RandomBytes(std::size_t count);
// Authenticated encryption in place: data grows by the 16-byte tag (without moving, if its capacity
// leaves room for it).
void EncryptBuffer(std::vector<std::uint8_t>& data, const Botan::secure_vector<std::uint8_t>& key,
                   const std::vector<std::uint8_t>& nonce);

struct EncodedEntry {
    PackageEntry entry;  // offset is set when the payload is placed
    std::vector<std::uint8_t> payload;
};

// Encodes content as the reader decodes the method byte (any value 0-255): compressed when the
// method says so, then encrypted when it says so, with a fresh salt and nonce.
EncodedEntry EncodeEntry(const Digest32& key, const std::vector<std::uint8_t>& content, std::uint8_t method,
                         const Botan::secure_vector<std::uint8_t>& secret, int zstdLevel = DefaultZstdLevel);
// Content read in pieces, as a file is: read fills the span from where the last read ended and says
// how many bytes it gave (fewer only at the end); rewind starts again from the beginning.
struct ContentReader {
    std::uint64_t size = 0;
    std::function<std::size_t(std::span<std::uint8_t>)> read;
    std::function<void()> rewind;
};
// Encodes content with the method that the options choose. Memory: one buffer of the stored form,
// which the content is compressed into and encrypted in place (never a whole copy of the content
// beside it), and zstd's own state.
EncodedEntry EncodeFile(const Digest32& key, ContentReader& content, const EntryOptions& options,
                        const Botan::secure_vector<std::uint8_t>& secret, int zstdLevel = DefaultZstdLevel);

struct ManifestRecord {
    Digest32 key;
    std::u16string path;
};
std::vector<std::uint8_t> ManifestPlaintext(const std::vector<ManifestRecord>& records);
// The manifest entry: key of "internal/manifest", encrypted, not compressed (method 5).
EncodedEntry EncodeManifest(const std::vector<ManifestRecord>& records,
                            const Botan::secure_vector<std::uint8_t>& secret);

// The parts of one package file: the payload area follows the sealed index.
struct PackageLayout {
    std::array<std::uint8_t, NonceSize> headerNonce{};
    std::array<std::uint8_t, NonceSize> indexNonce{};
    std::vector<PackageEntry> entries;
    std::vector<std::uint8_t> data;  // the payload area
};

PackageLayout NewPackageLayout();  // fresh random nonces
// Places the payload at the end of the payload area and appends the entry; returns the entry.
PackageEntry& AddEntry(PackageLayout& layout, EncodedEntry encoded);
// The header plaintext: magic, index nonce, the sealed index's size and the payload area's offset.
std::vector<std::uint8_t> HeaderPlaintext(const std::array<std::uint8_t, NonceSize>& indexNonce,
                                          std::uint32_t indexSize, std::uint64_t dataOffset);
// The index plaintext: the entry count, eight reserved bytes and every record.
std::vector<std::uint8_t> IndexPlaintext(const std::vector<PackageEntry>& entries);
// Header nonce, then the header and the index plaintexts sealed under the secret with the layout's nonces.
std::vector<std::uint8_t> SealedPrefix(const PackageLayout& layout, const std::vector<std::uint8_t>& header,
                                       const std::vector<std::uint8_t>& index,
                                       const Botan::secure_vector<std::uint8_t>& secret);
// The whole file: header nonce, sealed header, sealed index, payload area.
std::vector<std::uint8_t> PackageBytes(const PackageLayout& layout, const Botan::secure_vector<std::uint8_t>& secret);

// Writes to a temporary name beside the target and renames it at the end: a failure leaves no file.
void WriteFileAtomically(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

struct WriteSummary {
    std::size_t files = 0;
    std::uint64_t packageBytes = 0;
};
// Packs every file under folder into output, for the given library file. Everything is checked
// before anything is written: the library (a 32-bit Windows DLL), the input files (at least one, each
// one the game can open, no links to folders or to nothing, no two sharing a key) and the output
// (which must be none of the library, an input file or a file inside the input folder).
WriteSummary WritePackage(const std::filesystem::path& library, const std::filesystem::path& folder,
                          const std::filesystem::path& output, const WriterOptions& options);

// What the library holds at once to open an entry in the game: it decodes an entry whole, from the
// stored bytes (read then, or kept since the load when preloaded) through their decrypted copy to the
// decoded file, each in one block.
std::uint64_t LibraryFetchMemory(const PackageEntry& entry);
// The most an entry may need for the library to open it. The game's 32-bit process has 2 GiB of
// address space for everything it holds; blocks of hundreds of MiB fit in half of that, rarely more.
inline constexpr std::uint64_t LibraryFetchLimit = std::uint64_t{1} << 30;

// Reads a package with the reader's own code (for the given library) and prints its index and
// manifest paths, and says when the manifest gives no paths; with check, also decodes every entry
// (one at a time) and tells those that need more than LibraryFetchLimit. Returns the number of
// problems a check found (0 without check): entries that failed to decode or are too large, and a
// manifest that gives no paths. A package the reader would not use throws, saying why. Uses and then
// empties the reader's globals.
std::size_t ListPackage(const std::filesystem::path& library, const std::filesystem::path& package, bool check,
                        std::ostream& out);
