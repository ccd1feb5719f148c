#include "library_limits.h"

#include <algorithm>

constinit std::uint64_t LibraryFetchLimit = std::uint64_t{1} << 30;

std::uint64_t LibraryFetchMemory(const PackageEntry& entry) {
    const bool encrypted = IsEncryptedMethod(entry.method);
    const std::uint64_t stored = entry.storedSize;
    const std::uint64_t decrypted = encrypted ? stored : 0;
    // Plain bytes are served as read; decrypted ones are copied out, compressed ones decompressed.
    const std::uint64_t decoded = IsCompressedMethod(entry.method) ? entry.decodedSize
                                  : encrypted                      ? stored - std::min<std::uint64_t>(stored, TagSize)
                                                                   : 0;
    return stored + decrypted + decoded;
}
