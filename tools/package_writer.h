#pragma once
// Package writer: makes the "Quillmere_cn.bin" files that Vornide.dll reads. Portable (native and
// MinGW builds); it shares the reader's format definitions, algorithms and key derivation.
//
// A whole package from a folder (one entry per file under the path key of its relative path, plus
// the manifest at "internal/manifest"):
//     WriterOptions options;                                  // default: encrypted, compressed when smaller
//     options.rules.push_back({"*.ogg", Storage::Encrypt, {}}); // per-file method, last matching rule wins
//     options.rules.push_back({"script/*", {}, true});          // preload these at load
//     WritePackage("Vornide.dll", "translated", "game/Quillmere_cn.bin", options);
//
// A hand-made package (tests: any field, any method byte, raw bytes):
//     auto secret = MasterSecretOf("Vornide.dll");            // or any file standing in for the DLL
//     PackageLayout layout = NewPackageLayout();
//     AddEntry(layout, EncodeEntry(HashPathKey("data/a.txt"), bytes, 7, secret));
//     AddEntry(layout, EncodeManifest({{HashPathKey("data/a.txt"), u"data/a.txt"}}, secret));
//     layout.entryCount = 5;                                  // or magic, indexSize, dataOffset, ...
//     std::vector<std::uint8_t> file = PackageBytes(layout, secret);
//     file[IndexFileOffset + 3] ^= 1;
//     WriteFileAtomically("game/Quillmere_cn.bin", file);
//
// Failures throw PackageWriterError with a message meant for the person running the tool.
#include "package/crypto.h"
#include "package/package_format.h"

#include <botan/secmem.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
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
// of characters ('/' included), '?' one character; ASCII letters match either case.
struct FileRule {
    std::string pattern;
    std::optional<Storage> storage;
    std::optional<bool> preload;
};

struct WriterOptions {
    int zstdLevel = DefaultZstdLevel;
    std::vector<FileRule> rules;  // in order; a later match overrides an earlier one
};

struct EntryOptions {
    Storage storage = Storage::Auto;
    bool preload = false;
};

bool MatchesPattern(std::string_view pattern, std::string_view path);
EntryOptions ResolveEntryOptions(const WriterOptions& options, std::string_view relativePath);
// The method byte for a storage and the preload flag (not for Auto). Plain files cannot be preloaded.
std::uint8_t MethodFor(Storage storage, bool preload);

// The master secret a library file gives: the digest of all its bytes.
Botan::secure_vector<std::uint8_t> MasterSecretOf(const std::filesystem::path& library);
std::vector<std::uint8_t> RandomBytes(std::size_t count);
// Authenticated encryption in place: data grows by the 16-byte tag.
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
// Encodes content with the method that the options choose.
EncodedEntry EncodeFile(const Digest32& key, const std::vector<std::uint8_t>& content, const EntryOptions& options,
                        const Botan::secure_vector<std::uint8_t>& secret, int zstdLevel = DefaultZstdLevel);

struct ManifestRecord {
    Digest32 key;
    std::u16string path;
};
std::vector<std::uint8_t> ManifestPlaintext(const std::vector<ManifestRecord>& records);
// The manifest entry: key of "internal/manifest", encrypted, not compressed (method 5).
EncodedEntry EncodeManifest(const std::vector<ManifestRecord>& records,
                            const Botan::secure_vector<std::uint8_t>& secret);

// Everything that makes up one package file. Unset optionals take the values of a sound package.
struct PackageLayout {
    std::array<std::uint8_t, NonceSize> headerNonce{};
    std::array<std::uint8_t, NonceSize> indexNonce{};
    std::uint32_t magic = PackageMagic;
    std::optional<std::uint32_t> indexSize;   // as written in the header; default: the sealed index's size
    std::optional<std::uint64_t> dataOffset;  // default: right after the index
    std::optional<std::uint32_t> entryCount;  // as written in the index; default: entries.size()
    std::vector<std::uint8_t> indexTrailer;   // index plaintext after the last record
    std::optional<std::vector<std::uint8_t>> indexPlaintext;  // replaces the index built from the fields
    std::vector<PackageEntry> entries;
    std::vector<std::uint8_t> data;           // the payload area, placed at dataOffset
};

PackageLayout NewPackageLayout();  // fresh random nonces
// Places the payload at the end of the payload area and appends the entry; returns the entry.
PackageEntry& AddEntry(PackageLayout& layout, EncodedEntry encoded);
std::vector<std::uint8_t> HeaderPlaintext(const PackageLayout& layout);
std::vector<std::uint8_t> IndexPlaintext(const PackageLayout& layout);
// The size of header nonce, sealed header and sealed index; the default dataOffset.
std::uint64_t PackagePrefixSize(const PackageLayout& layout);
// Header nonce, sealed header and sealed index.
std::vector<std::uint8_t> PackagePrefix(const PackageLayout& layout, const Botan::secure_vector<std::uint8_t>& secret);
// The whole file: the prefix, then the payload area at dataOffset (zeros between, if any).
std::vector<std::uint8_t> PackageBytes(const PackageLayout& layout, const Botan::secure_vector<std::uint8_t>& secret);

// Writes to a temporary name beside the target and renames it at the end: a failure leaves no file.
void WriteFileAtomically(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

struct WriteSummary {
    std::size_t files = 0;
    std::uint64_t packageBytes = 0;
};
// Packs every regular file under folder into output, for the given library file.
WriteSummary WritePackage(const std::filesystem::path& library, const std::filesystem::path& folder,
                          const std::filesystem::path& output, const WriterOptions& options);

// Reads a package with the reader's own code (for the given library) and prints its index and
// manifest paths; with check, also decodes every entry. Returns the number of entries that failed
// to decode (0 without check). Uses and then empties the reader's globals.
std::size_t ListPackage(const std::filesystem::path& library, const std::filesystem::path& package, bool check,
                        std::ostream& out);
