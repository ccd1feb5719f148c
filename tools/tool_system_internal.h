#pragma once
// Shared by the two implementations of tool_system.h.
#include "tool_system.h"

#include <botan/hex.h>
#include <botan/system_rng.h>

#include <array>
#include <cstdint>
#include <filesystem>

// Why FileReader refuses what it opened.
inline constexpr const char* NotAFile = "it is a pipe or a device, not a file";

// Beside the target, so that the rename stays on one file system: "TARGET.XXXXXXXX.tmp". A target
// name of more than 128 bytes (in UTF-8) loses as many characters at its end as the suffix adds: the
// temporary name is then no longer than the target's, in bytes and in UTF-16 units alike, and fits
// wherever that does. Shorter names are kept whole (with the suffix, within the 143 bytes that the
// most sparing file systems in use allow).
inline std::filesystem::path TemporaryPathFor(const std::filesystem::path& target) {
    using Unit = std::filesystem::path::value_type;
    constexpr std::size_t Suffix = 13;  // ".XXXXXXXX.tmp"
    constexpr std::size_t KeptWhole = 128;
    std::basic_string<Unit> name = target.filename().native();
    std::size_t bytes = name.size();
    if constexpr (sizeof(Unit) == 2) {
        bytes = 0;
        for (const Unit unit : name) {
            // In UTF-8; a surrogate is half of a character of four bytes.
            const auto u = static_cast<std::uint16_t>(unit);
            bytes += u < 0x80 ? 1 : u < 0x800 || (u >= 0xD800 && u < 0xE000) ? 2 : 3;
        }
    }
    if (bytes > KeptWhole) {
        // A character at a time, each back to its first unit (past UTF-8 continuation bytes and the
        // second half of a surrogate pair): every character takes at least one byte and one unit.
        const auto continues = [](Unit unit) {
            const auto u = static_cast<std::uint16_t>(unit);
            return sizeof(Unit) == 1 ? (u & 0xC0) == 0x80 : (u & 0xFC00) == 0xDC00;
        };
        std::size_t length = name.size();
        for (std::size_t cut = 0; cut < Suffix && length > 0; ++cut) {
            do {
                --length;
            } while (length > 0 && continues(name[length]));
        }
        name.resize(length);
    }
    std::filesystem::path path = target.parent_path() / name;
    path += ".";
    std::array<std::uint8_t, 4> random{};
    Botan::system_rng().randomize(random);
    path += Botan::hex_encode(random.data(), random.size());
    path += ".tmp";
    return path;
}

// How a link shows in a folder listing, given what it leads to.
inline EntryKind LinkKind(EntryKind target) {
    switch (target) {
        case EntryKind::File:
            return EntryKind::LinkToFile;
        case EntryKind::Folder:
            return EntryKind::LinkToFolder;
        case EntryKind::Missing:
            return EntryKind::LinkToNothing;
        case EntryKind::LinkLoop:
            return EntryKind::LinkLoop;
        default:
            return EntryKind::Other;
    }
}
