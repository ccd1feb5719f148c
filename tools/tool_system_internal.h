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

// Beside the target, so that the rename stays on one file system: "TARGET.XXXXXXXX.tmp".
inline std::filesystem::path TemporaryPathFor(const std::filesystem::path& target) {
    std::filesystem::path path = target;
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
