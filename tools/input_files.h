#pragma once
// The files under the input folder that a package is made of, each checked to be one the game can
// open under its own path key.
#include "package/digest32.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct InputFile {
    std::filesystem::path path;
    std::string relative;  // UTF-8, "/" separators
    Digest32 key;
    bool linked = false;   // reached through a link
    std::optional<std::uint64_t> size;  // as the folder's listing tells it, where it does
};

// Every file below the folder, by relative path; refused, naming the file and why: a folder with
// no files, a name the game cannot open, a link to a folder or to nothing, a file at the manifest's
// key, and two files that share a key.
std::vector<InputFile> ListInputFiles(const std::filesystem::path& folder, const Digest32& manifestKey);
