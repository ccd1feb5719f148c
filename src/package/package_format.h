#pragma once
// Layout of a package file "Quillmere_cn.bin". Every integer is unsigned little-endian.
//
//   offset 0   12 bytes  header nonce
//   offset 12  48 bytes  header (32 bytes of plaintext + 16-byte tag), key = master secret
//   offset 60  indexSize index (plaintext + 16-byte tag), key = master secret, nonce from the header
//   dataOffset + entry offset: the stored bytes of each entry
//
// Header plaintext: magic (4) | index nonce (12) | indexSize (4) | reserved (4) | dataOffset (8).
// Index plaintext:  entryCount (4) | reserved (8) | entryCount records of 88 bytes.
// The reader and the package writer share these definitions.
#include "package/digest32.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr std::size_t NonceSize = 12;
inline constexpr std::size_t SaltSize = 16;
inline constexpr std::size_t TagSize = 16;
inline constexpr std::size_t KeySize = 32;

inline constexpr std::size_t HeaderPlainSize = 32;
inline constexpr std::size_t HeaderSealedSize = HeaderPlainSize + TagSize;   // 48
inline constexpr std::uint64_t IndexFileOffset = NonceSize + HeaderSealedSize; // 60
inline constexpr std::uint32_t PackageMagic = 0x00544144;                      // "DAT\0"
inline constexpr std::size_t IndexPrefixSize = 12;
inline constexpr std::size_t EntryRecordSize = 88;

// The relative path whose key holds the manifest: key and UTF-16 path of every packaged file.
inline constexpr char ManifestPath[] = "internal/manifest";

// The largest byte buffer the reader makes: an index, a payload or a decoded file.
inline constexpr std::uint64_t MaxBufferSize = 0x7FFFFFFF;

// Offsets inside the header plaintext.
inline constexpr std::size_t HeaderMagicAt = 0;
inline constexpr std::size_t HeaderIndexNonceAt = 4;
inline constexpr std::size_t HeaderIndexSizeAt = 16;
inline constexpr std::size_t HeaderDataOffsetAt = 24;

// The method byte is read by three separate tests; every value outside 2..7 is plain.
inline constexpr bool IsEncryptedMethod(std::uint8_t method) { return method >= 4 && method <= 7; }
inline constexpr bool IsCompressedMethod(std::uint8_t method) {
    return method == 2 || method == 3 || method == 4 || method == 7;
}
inline constexpr bool IsPreloadedMethod(std::uint8_t method) { return method == 3 || method == 4 || method == 6; }

// One 88-byte index record, parsed.
struct PackageEntry {
    Digest32 key{};
    std::uint64_t offset = 0;
    std::uint64_t storedSize = 0;
    std::uint64_t decodedSize = 0;
    std::uint8_t method = 0;
    std::array<std::uint8_t, SaltSize> salt{};
    std::array<std::uint8_t, NonceSize> nonce{};

    friend bool operator==(const PackageEntry&, const PackageEntry&) = default;
};

inline std::uint32_t LoadLE32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint64_t LoadLE64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(LoadLE32(p)) | static_cast<std::uint64_t>(LoadLE32(p + 4)) << 32;
}
inline void StoreLE32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void StoreLE64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Reads one record from 88 bytes; reserved bytes are ignored.
inline PackageEntry ParsePackageEntry(const std::uint8_t* record) {
    PackageEntry e;
    std::memcpy(e.key.data(), record, e.key.size());
    e.offset = LoadLE64(record + 32);
    e.storedSize = LoadLE64(record + 40);
    e.decodedSize = LoadLE64(record + 48);
    e.method = record[56];
    std::memcpy(e.salt.data(), record + 58, e.salt.size());
    std::memcpy(e.nonce.data(), record + 74, e.nonce.size());
    return e;
}

// Writes one record into 88 bytes, reserved bytes zero.
inline void StorePackageEntry(const PackageEntry& e, std::uint8_t* record) {
    std::memset(record, 0, EntryRecordSize);
    std::memcpy(record, e.key.data(), e.key.size());
    StoreLE64(record + 32, e.offset);
    StoreLE64(record + 40, e.storedSize);
    StoreLE64(record + 48, e.decodedSize);
    record[56] = e.method;
    std::memcpy(record + 58, e.salt.data(), e.salt.size());
    std::memcpy(record + 74, e.nonce.data(), e.nonce.size());
}
