#pragma once
// How one file becomes an entry: compressed with zstd and encrypted as its method byte says, each
// with a fresh salt and nonce; and the manifest, the entry that lists every packed path.
//
//     auto secret = MasterSecretOf("Vornide.dll");
//     EncodedEntry entry = EncodeEntry(HashPathKey("data/a.txt"), bytes, 7, secret);  // any method byte
#include "file_rules.h"
#include "package/package_format.h"
#include "writer_common.h"

#include <botan/secmem.h>

#include <cstdint>
#include <functional>
#include <new>
#include <span>
#include <string>
#include <vector>

inline constexpr int DefaultZstdLevel = 19;
// The highest zstd level (the lowest is 1).
int MaxZstdLevel();

std::vector<std::uint8_t> RandomBytes(std::size_t count);
// Authenticated encryption in place: data grows by the 16-byte tag (without moving, if its capacity
// leaves room for it).
void EncryptBuffer(std::vector<std::uint8_t>& data, const Botan::secure_vector<std::uint8_t>& key,
                   const std::vector<std::uint8_t>& nonce);

// The one block that holds a file's stored form while it is encoded could not be had.
struct BlockUnavailable : std::bad_alloc {
    explicit BlockUnavailable(std::uint64_t bytes) : size(bytes) {}
    const char* what() const noexcept override { return "no memory for the block of a file's stored form"; }
    std::uint64_t size;
};

struct EncodedEntry {
    PackageEntry entry;  // offset is set when the payload is placed
    std::vector<std::uint8_t> payload;
};

// Encodes content as the reader decodes the method byte (any value 0-255): compressed when the
// method says so, then encrypted when it says so, with a fresh salt and nonce.
EncodedEntry EncodeEntry(const Digest32& key, const std::vector<std::uint8_t>& content, std::uint8_t method,
                         const Botan::secure_vector<std::uint8_t>& secret, int zstdLevel = DefaultZstdLevel);
// Content read in pieces, as a file is: read fills the span from where the last read ended and says
// how many bytes it gave (fewer only at the end); rewind starts again from the beginning. Content that
// ends before its size makes encoding throw ContentChanged.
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
// The same under the manifest's key, already computed.
EncodedEntry EncodeManifestAs(const Digest32& manifestKey, const std::vector<ManifestRecord>& records,
                              const Botan::secure_vector<std::uint8_t>& secret);
