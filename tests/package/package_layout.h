#pragma once
// A package layout with fields that no sound package has, for the reader's tests and the fuzz seeds:
// a wrong magic, sizes and counts that disagree with what is there, bytes after the last record, an
// index plaintext made by hand, payloads far from the index.
//     TestLayout layout;                                      // fresh random nonces
//     AddEntry(layout, EncodeEntry(HashPathKey("a"), bytes, 7, secret));
//     layout.entryCount = 5;                                  // or magic, indexSize, dataOffset, ...
//     std::vector<std::uint8_t> file = PackageBytes(layout, secret);
//     file[IndexFileOffset + 3] ^= 1;
#include "package_writer.h"

#include <algorithm>
#include <optional>

struct TestLayout : PackageLayout {
    TestLayout() : PackageLayout(NewPackageLayout()) {}

    std::uint32_t magic = PackageMagic;
    std::optional<std::uint32_t> indexSize;   // as written in the header; default: the sealed index's size
    std::optional<std::uint64_t> dataOffset;  // default: right after the index
    std::optional<std::uint32_t> entryCount;  // as written in the index; default: entries.size()
    std::vector<std::uint8_t> indexTrailer;   // index plaintext after the last record
    std::optional<std::vector<std::uint8_t>> indexPlaintext;  // replaces the index built from the fields
};

inline std::vector<std::uint8_t> IndexPlaintext(const TestLayout& layout) {
    if (layout.indexPlaintext) {
        return *layout.indexPlaintext;
    }
    std::vector<std::uint8_t> plain = IndexPlaintext(layout.entries);
    if (layout.entryCount) {
        StoreLE32(plain.data(), *layout.entryCount);
    }
    plain.insert(plain.end(), layout.indexTrailer.begin(), layout.indexTrailer.end());
    return plain;
}

// The size of header nonce, sealed header and sealed index; the default dataOffset.
inline std::uint64_t PackagePrefixSize(const TestLayout& layout) {
    return IndexFileOffset + IndexPlaintext(layout).size() + TagSize;
}

inline std::vector<std::uint8_t> HeaderPlaintext(const TestLayout& layout) {
    const std::uint64_t prefixSize = PackagePrefixSize(layout);
    std::vector<std::uint8_t> header =
        HeaderPlaintext(layout.indexNonce, layout.indexSize.value_or(static_cast<std::uint32_t>(prefixSize - IndexFileOffset)),
                        layout.dataOffset.value_or(prefixSize));
    StoreLE32(&header[HeaderMagicAt], layout.magic);
    return header;
}

// Header nonce, sealed header and sealed index.
inline std::vector<std::uint8_t> PackagePrefix(const TestLayout& layout,
                                               const Botan::secure_vector<std::uint8_t>& secret) {
    return SealedPrefix(layout, HeaderPlaintext(layout), IndexPlaintext(layout), secret);
}

// The whole file: the prefix, then the payload area at dataOffset (zeros between, if any).
inline std::vector<std::uint8_t> PackageBytes(const TestLayout& layout,
                                              const Botan::secure_vector<std::uint8_t>& secret) {
    std::vector<std::uint8_t> file = PackagePrefix(layout, secret);
    const std::uint64_t dataOffset = layout.dataOffset.value_or(file.size());
    const auto dataEnd = static_cast<std::size_t>(dataOffset + layout.data.size());
    file.resize(std::max(file.size(), dataEnd));
    std::copy(layout.data.begin(), layout.data.end(), file.begin() + static_cast<std::ptrdiff_t>(dataOffset));
    return file;
}
