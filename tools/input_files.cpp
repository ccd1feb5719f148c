/*
 * Walks the input folder depth first into a list of files, each with its relative UTF-8 path, its
 * path key from HashPathKey, whether a link led to it and the size the listing gives. The walk
 * stops at the first entry that cannot be packed. ListInputFiles then sorts the list by relative
 * path and checks the keys: none may equal the manifest's key and no two may be equal.
 */
#include "input_files.h"

#include "name_rules.h"
#include "package/crypto.h"
#include "path_text.h"
#include "tool_system.h"
#include "writer_common.h"

#include <algorithm>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>

namespace fs = std::filesystem;

namespace {

// The UTF-8 of a name found in a folder, or the reason it has none.
std::string NameText(const fs::path& name, const std::string& parent) {
    if (std::optional<std::string> text = Utf8Of(name)) {
        return std::move(*text);
    }
    // When fs::path holds char, the name failed as UTF-8; otherwise it failed as UTF-16.
    constexpr const char* encoding = std::is_same_v<fs::path::value_type, char> ? "UTF-8" : "UTF-16";
    throw PackageWriterError("'" + parent + Quoted(name).substr(1) + " is not valid " + encoding +
                             ": a name must be text for the game to ask for it");
}

// Adds every file below folder (relative: its path below the input folder, with a trailing "/");
// refuses what cannot be packed.
void ListFolderFiles(const fs::path& folder, const std::string& relative, std::vector<InputFile>& files) {
    std::vector<FolderEntry> entries;
    try {
        entries = ListFolder(folder);
    } catch (const SystemError& error) {
        throw PackageWriterError("cannot list the input folder " +
                                 (relative.empty() ? Quoted(folder) : Shown(relative)) + ": " + error.what());
    }
    for (const FolderEntry& entry : entries) {
        // relative grows by one "name/" per level, so "a/b/c.txt" is reached with relative "a/"
        // and then "a/b/".
        const std::string path = relative + NameText(entry.name, relative);
        switch (entry.kind) {
            case EntryKind::Folder:
                // A folder adds no entry of its own, and an empty folder adds nothing.
                ListFolderFiles(folder / entry.name, path + "/", files);
                continue;
            case EntryKind::LinkToFolder:
                throw PackageWriterError(Shown(path) +
                                         " is a link to a folder: links to folders are not followed (copy the folder in)");
            case EntryKind::LinkToNothing:
                throw PackageWriterError(Shown(path) + " is a link to something that does not exist");
            case EntryKind::LinkLoop:
                throw PackageWriterError(Shown(path) + " is a link that leads round in a loop, to nothing");
            // Links to files are packed like files but flagged as linked; every other kind stops
            // the whole listing.
            case EntryKind::File:
            case EntryKind::LinkToFile:
                break;
            default:
                throw PackageWriterError(Shown(path) + " is neither a file nor a folder");
        }
        // Only full file paths are checked, so a folder's name is judged as part of each file path
        // below it.
        if (const std::optional<std::string> why = WhyGameCannotOpen(path)) {
            throw PackageWriterError(Shown(path) + " is not a path the game can open: " + *why);
        }
        files.push_back({folder / entry.name, path, HashPathKey(path), entry.kind == EntryKind::LinkToFile, entry.size});
    }
}

}  // namespace

std::vector<InputFile> ListInputFiles(const fs::path& folder, const Digest32& manifestKey) {
    RequireFolder(folder, "input folder");
    std::vector<InputFile> files;
    // Walked from its absolute path, so that the walk never has Windows rewrite a name again.
    ListFolderFiles(AbsolutePath(folder), "", files);
    if (files.empty()) {
        throw PackageWriterError("input folder " + Quoted(folder) + " holds no files");
    }
    // Sorting by the UTF-8 bytes gives code-point order, whatever order the folder listing had. It
    // also means the first file named in a key clash below is the earlier one.
    std::sort(files.begin(), files.end(), [](const InputFile& a, const InputFile& b) { return a.relative < b.relative; });

    // The map holds pointers into files, which is not changed again before it is returned.
    std::map<Digest32, const InputFile*> byKey;
    for (const InputFile& file : files) {
        if (file.key == manifestKey) {
            throw PackageWriterError("input file " + Shown(file.relative) + " would take the manifest's place");
        }
        if (auto [other, added] = byKey.emplace(file.key, &file); !added) {
            throw PackageWriterError("input files " + Shown(other->second->relative) + " and " + Shown(file.relative) +
                                     " differ only in letter case: they would share one entry");
        }
    }
    return files;
}
