#pragma once
// The fuzz target's input: packages in a form that the fuzzer can change without breaking every
// authentication tag. The target seals the input with a fixed stand-in library before loading it.
//
//   byte 0            flags; bit 0 set: the rest is a package file, loaded as it is
//   32 bytes          header plaintext (zero-filled if the input is shorter)
//   indexSize - 16    index plaintext (the header's indexSize; as much as is left)
//   the rest          payload area, right after the sealed index
//
// In the payload area, the payload of each encrypted entry and of each manifest entry holds its
// plaintext followed by 16 placeholder bytes; sealing encrypts it in place and writes the tag there.
#include "package/crypto.h"
#include "package/package_format.h"
#include "../package_layout.h"
#include "package_writer.h"

#include <algorithm>
#include <filesystem>
#include <string_view>

inline constexpr std::uint8_t FuzzRawPackage = 1;
// Entries sealed per input, at most: enough for every seed, small enough to keep runs fast.
inline constexpr std::size_t FuzzSealedEntries = 64;

// Writes the stand-in library into folder and returns its path.
inline std::filesystem::path WriteFuzzLibrary(const std::filesystem::path& folder) {
    constexpr std::string_view bytes = "stand-in library for the package fuzz target";
    const auto path = folder / "Vornide.dll";
    WriteFileAtomically(path, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    return path;
}

inline bool SealsPayload(const PackageEntry& entry, const Digest32& manifestKey) {
    return IsEncryptedMethod(entry.method) || entry.key == manifestKey;
}

inline std::vector<std::uint8_t> SealFuzzInput(const std::uint8_t* data, std::size_t size,
                                               const Botan::secure_vector<std::uint8_t>& secret,
                                               const Digest32& manifestKey) {
    if (size == 0) {
        return {};
    }
    if (data[0] & FuzzRawPackage) {
        return std::vector<std::uint8_t>(data + 1, data + size);
    }
    const std::uint8_t* rest = data + 1;
    std::size_t left = size - 1;
    std::vector<std::uint8_t> header(HeaderPlainSize, 0);
    const std::size_t headerBytes = std::min(left, HeaderPlainSize);
    std::copy(rest, rest + headerBytes, header.begin());
    rest += headerBytes;
    left -= headerBytes;

    const std::uint32_t claimed = LoadLE32(&header[HeaderIndexSizeAt]);
    const std::size_t indexBytes = claimed >= TagSize ? std::min<std::size_t>(claimed - TagSize, left) : 0;
    std::vector<std::uint8_t> index(rest, rest + indexBytes);
    rest += indexBytes;
    left -= indexBytes;

    std::vector<std::uint8_t> file(NonceSize, 0);
    std::vector<std::uint8_t> sealedHeader = header;
    EncryptBuffer(sealedHeader, secret, file);
    const std::vector<std::uint8_t> indexNonce(header.begin() + HeaderIndexNonceAt,
                                               header.begin() + HeaderIndexNonceAt + NonceSize);
    const std::vector<std::uint8_t> plainIndex = index;
    EncryptBuffer(index, secret, indexNonce);
    file.insert(file.end(), sealedHeader.begin(), sealedHeader.end());
    file.insert(file.end(), index.begin(), index.end());
    file.insert(file.end(), rest, rest + left);

    if (plainIndex.size() < IndexPrefixSize) {
        return file;
    }
    const std::uint64_t dataOffset = LoadLE64(&header[HeaderDataOffsetAt]);
    const std::size_t records = std::min<std::size_t>(
        {LoadLE32(plainIndex.data()), (plainIndex.size() - IndexPrefixSize) / EntryRecordSize, FuzzSealedEntries});
    for (std::size_t i = 0; i < records; ++i) {
        const PackageEntry entry = ParsePackageEntry(&plainIndex[IndexPrefixSize + i * EntryRecordSize]);
        const std::uint64_t position = dataOffset + entry.offset;
        if (!SealsPayload(entry, manifestKey) || entry.storedSize < TagSize || position > file.size() ||
            entry.storedSize > file.size() - position) {
            continue;
        }
        const auto begin = file.begin() + static_cast<std::ptrdiff_t>(position);
        std::vector<std::uint8_t> payload(begin, begin + static_cast<std::ptrdiff_t>(entry.storedSize - TagSize));
        EncryptBuffer(payload, DeriveEntryKeyFrom(secret, {entry.salt.begin(), entry.salt.end()}),
                      {entry.nonce.begin(), entry.nonce.end()});
        std::copy(payload.begin(), payload.end(), begin);
    }
    return file;
}

// The fuzz input that seals into the package of this layout (with its default dataOffset).
inline std::vector<std::uint8_t> UnsealedFuzzInput(const TestLayout& layout,
                                                   const Botan::secure_vector<std::uint8_t>& secret,
                                                   const Digest32& manifestKey) {
    std::vector<std::uint8_t> data = layout.data;
    for (const PackageEntry& entry : layout.entries) {
        if (!SealsPayload(entry, manifestKey) || entry.storedSize < TagSize || entry.offset > data.size() ||
            entry.storedSize > data.size() - entry.offset) {
            continue;
        }
        const auto begin = data.begin() + static_cast<std::ptrdiff_t>(entry.offset);
        std::vector<std::uint8_t> payload(begin, begin + static_cast<std::ptrdiff_t>(entry.storedSize));
        if (DecryptBuffer(payload, DeriveEntryKeyFrom(secret, {entry.salt.begin(), entry.salt.end()}),
                          {entry.nonce.begin(), entry.nonce.end()})) {
            payload.resize(entry.storedSize, 0);
            std::copy(payload.begin(), payload.end(), begin);
        }
    }
    std::vector<std::uint8_t> input{0};
    const std::vector<std::uint8_t> header = HeaderPlaintext(layout);
    const std::vector<std::uint8_t> index = IndexPlaintext(layout);
    input.insert(input.end(), header.begin(), header.end());
    input.insert(input.end(), index.begin(), index.end());
    input.insert(input.end(), data.begin(), data.end());
    return input;
}
