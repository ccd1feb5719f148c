/*
 * Works out how much memory the library needs at once to open an entry in the game. That figure is
 * weighed against LibraryFetchLimit, above which the library refuses the entry, and against
 * UnawareGameMemory, what a game that is not large-address-aware can count on. The Why functions
 * return a reason or nothing: for one entry, for the preloaded entries together, or for a file
 * before it is encoded. WhatTheLibraryOpens and WhatAGameHolds turn a failure into advice on
 * another way of storing the file.
 */
#include "library_limits.h"

#include "writer_common.h"

#include <algorithm>
#include <array>

// 1 << 30 bytes is 1024 MiB. Both figures are constinit variables rather than constants, so they
// can be changed at run time.
constinit std::uint64_t LibraryFetchLimit = std::uint64_t{1} << 30;
// 533.50 MiB measured (see the README), rounded down.
constinit std::uint64_t UnawareGameMemory = std::uint64_t{533} << 20;

// Example: an entry that is compressed and encrypted, 100 MiB stored and 300 MiB decoded, needs
// 100 + 100 + 300 = 500 MiB. The same entry stored plain needs only its 100 MiB.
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

namespace {

PackageEntry EntryOf(std::uint8_t method, std::uint64_t stored, std::uint64_t decoded) {
    PackageEntry entry;
    entry.method = method;
    entry.storedSize = stored;
    entry.decodedSize = decoded;
    return entry;
}

// How an entry of this method is stored, in words.
const char* StorageWords(std::uint8_t method) {
    const bool encrypted = IsEncryptedMethod(method);
    if (IsCompressedMethod(method)) {
        return encrypted ? "compressed and encrypted" : "compressed";
    }
    return encrypted ? "encrypted" : "plain";
}

std::string Limit() { return MibText(LibraryFetchLimit, Rounding::Down); }

// The figure a need is held to by WhyGameMayNotHold and its kin, in words.
std::string MoreThanAGameHolds() {
    return "more than the " + MibText(UnawareGameMemory, Rounding::Down) +
           " that a game that is not large-address-aware can count on (the largest block a fresh 32-bit game "
           "process had under Wine)";
}

}  // namespace

std::optional<std::string> WhyLibraryCannotOpen(const PackageEntry& entry) {
    // Besides the memory: the library makes no buffer larger than MaxBufferSize.
    const std::uint64_t needed = LibraryFetchMemory(entry);
    // A compressed entry also needs a buffer of its decoded size, so either buffer above
    // MaxBufferSize refuses it even when the total fits.
    const bool tooLarge = entry.storedSize > MaxBufferSize ||
                          (IsCompressedMethod(entry.method) && entry.decodedSize > MaxBufferSize);
    if (needed <= LibraryFetchLimit && !tooLarge) {
        return std::nullopt;
    }
    return std::string("stored ") + StorageWords(entry.method) + ", it needs " + MibText(needed, Rounding::Up) +
           " at once for the library to open it in the game, which opens only entries that need at most " + Limit();
}

std::optional<std::string> WhyGameMayNotHold(const PackageEntry& entry) {
    const std::uint64_t needed = LibraryFetchMemory(entry);
    // Unlike WhyLibraryCannotOpen, this checks memory only, against the lower figure.
    if (needed <= UnawareGameMemory) {
        return std::nullopt;
    }
    return std::string("stored ") + StorageWords(entry.method) + ", it needs " + MibText(needed, Rounding::Up) +
           " at once for the library to open it in the game, " + MoreThanAGameHolds();
}

std::optional<std::string> WhyGameMayNotHoldPreloaded(const std::vector<PackageEntry>& entries) {
    std::size_t count = 0;
    std::uint64_t held = 0;
    std::uint64_t mostAdded = 0;
    for (const PackageEntry& entry : entries) {
        if (IsPreloadedMethod(entry.method)) {
            ++count;
            held += entry.storedSize;
            // The stored bytes of all preloaded entries add up, but only the largest extra that
            // opening one of them adds is counted. Example: three preloaded entries of 200 MiB
            // stored, the largest adding 150 MiB, need 750 MiB, which is over 533 MiB.
            mostAdded = std::max(mostAdded, LibraryFetchMemory(entry) - entry.storedSize);
        }
    }
    // With fewer than two preloaded entries nothing is reported here, however large they are.
    if (count < 2 || held + mostAdded <= UnawareGameMemory) {
        return std::nullopt;
    }
    return "need " + MibText(held + mostAdded, Rounding::Up) +
           " at once in the game (their stored bytes, read when it starts and kept until it exits, and what "
           "opening the largest of them adds), " + MoreThanAGameHolds();
}

std::optional<std::string> WhyLibraryCannotOpenFile(std::uint64_t size, Storage storage) {
    // A file over the limit fails however it is stored, since even stored plain it needs its whole
    // size.
    if (size > LibraryFetchLimit) {
        return "it is larger than the " + Limit() + " that the library opens in the game however a file is stored";
    }
    // The least each way can need: what is compressed might shrink to nothing; Auto may compress.
    const PackageEntry least = storage == Storage::Store      ? EntryOf(0, size, size)
                               : storage == Storage::Encrypt  ? EntryOf(5, size + TagSize, size)
                               : storage == Storage::Compress ? EntryOf(2, 0, size)
                                                              : EntryOf(7, TagSize, size);
    if (const std::optional<std::string> why = WhyLibraryCannotOpen(least)) {
        // Only where compression was assumed does the reason say so.
        return storage == Storage::Auto || storage == Storage::Store || storage == Storage::Encrypt
                   ? *why
                   : "even if it compressed to nothing, " + *why;
    }
    return std::nullopt;
}

namespace {

// The first way of storing the file (best first) that `fits`, as advice; nothing when none does.
// Leaves out the way of `method`, the entry's own.
template <typename Fits>
std::optional<std::string> WayThatFits(const std::string& relative, std::uint64_t size,
                                       std::optional<std::uint64_t> frame, std::uint8_t method, Fits fits) {
    struct Way {
        std::uint8_t method;
        const char* how;
        const char* words;
    };
    // Encrypted first, as the translator chose by default; compressed where that is known to help.
    constexpr std::array<Way, 4> Ways = {{{7, "both", "compress and encrypt it"},
                                          {5, "encrypt", "store it encrypted, without compression"},
                                          {2, "compress", "compress it without encryption"},
                                          {0, "store", "store it plain"}}};
    const std::string pattern = PatternOf(relative);
    // The first way in array order that fits is returned. A compressed way is skipped when the
    // frame size is unknown. The entry's own pairing of compression and encryption is skipped too,
    // whether or not it is preloaded.
    for (const Way& way : Ways) {
        const bool compressed = IsCompressedMethod(way.method);
        if ((compressed && !frame) || (IsEncryptedMethod(way.method) == IsEncryptedMethod(method) &&
                                       compressed == IsCompressedMethod(method))) {
            continue;
        }
        // Example by memory alone: size 800 MiB, frame 300 MiB, method 5. Way 7 needs (300 MiB +
        // tag) twice plus 800 MiB, over 1400 MiB. Way 2 needs 1100 MiB. Both are over 1024 MiB, so
        // plain at 800 MiB comes next.
        const std::uint64_t stored = (compressed ? *frame : size) + (IsEncryptedMethod(way.method) ? TagSize : 0);
        const PackageEntry entry = EntryOf(way.method, stored, size);
        if (fits(entry)) {
            return std::string(way.words) + " (--method " + ShellQuoted(pattern + "=" + way.how) +
                   (IsPreloadedMethod(method) && way.method == 0 ? " --no-preload " + ShellQuoted(pattern) : "") +
                   "), which needs " + MibText(LibraryFetchMemory(entry), Rounding::Up);
        }
    }
    return std::nullopt;
}

}  // namespace

std::string WhatTheLibraryOpens(const std::string& relative, std::uint64_t size, std::optional<std::uint64_t> frame,
                                std::uint8_t method) {
    const auto opens = [](const PackageEntry& entry) { return !WhyLibraryCannotOpen(entry); };
    if (std::optional<std::string> way = WayThatFits(relative, size, frame, method, opens)) {
        return *way;
    }
    // When the file is over the limit, no storage lets the library open it.
    if (size > LibraryFetchLimit) {
        return "no way of storing it lets the library open it: it opens no file larger than " + Limit();
    }
    return method == 0 ? "stored plain it needs the least it can" : "no other way of storing it needs less than this";
}

std::string WhatAGameHolds(const std::string& relative, std::uint64_t size, std::optional<std::uint64_t> frame,
                           std::uint8_t method) {
    const auto holds = [](const PackageEntry& entry) {
        return !WhyLibraryCannotOpen(entry) && !WhyGameMayNotHold(entry);
    };
    if (std::optional<std::string> way = WayThatFits(relative, size, frame, method, holds)) {
        return *way;
    }
    return method == 0 ? "stored plain it needs the least it can" : "no other way of storing it needs little enough";
}

namespace {

// The size of an entry's file and, where it is compressed, of its frame, as its stored bytes tell:
// the decoded size of an uncompressed entry is not what the library goes by.
struct FileSizes {
    std::uint64_t size;
    std::optional<std::uint64_t> frame;
};
FileSizes SizesOf(const PackageEntry& entry) {
    // The stored bytes, less the tag when encrypted, are the frame of a compressed entry and the
    // file itself of an uncompressed one. Example: an encrypted, uncompressed entry stored as 1000
    // bytes plus the tag gives size 1000 and no frame.
    const std::uint64_t unsealed =
        entry.storedSize - std::min<std::uint64_t>(entry.storedSize, IsEncryptedMethod(entry.method) ? TagSize : 0);
    if (IsCompressedMethod(entry.method)) {
        return {entry.decodedSize, unsealed};
    }
    return {unsealed, std::nullopt};
}

}  // namespace

std::string WhatTheLibraryOpens(const std::string& relative, const PackageEntry& entry) {
    const FileSizes sizes = SizesOf(entry);
    return WhatTheLibraryOpens(relative, sizes.size, sizes.frame, entry.method);
}

std::string WhatAGameHolds(const std::string& relative, const PackageEntry& entry) {
    const FileSizes sizes = SizesOf(entry);
    return WhatAGameHolds(relative, sizes.size, sizes.frame, entry.method);
}
