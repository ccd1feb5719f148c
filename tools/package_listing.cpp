#include "package_listing.h"

#include "entry_check.h"
#include "library_file.h"
#include "library_limits.h"
#include "package/crypto.h"
#include "package/package_reader.h"
#include "package/wide_path.h"
#include "path_text.h"
#include "tool_system.h"
#include "writer_common.h"

#include <botan/hex.h>

#include <algorithm>
#include <iomanip>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Why the reader did not take the package, for the translator.
std::string WhyNotUsed(PackageStatus status, const fs::path& package, const fs::path& library, std::size_t pathLength) {
    const std::string shown = Quoted(package);
    switch (status) {
        case PackageStatus::PathTooLong:
            return "package " + shown + " is in a folder whose path is too long for the library: with its name it is " +
                   std::to_string(pathLength) + " characters long, and the library opens nothing longer than " +
                   std::to_string(MaxPathLength - 1) + " (move it to a shorter folder)";
        case PackageStatus::CannotOpen:
            try {
                FileReader{package};
            } catch (const SystemError& failure) {
                return "cannot open package " + shown + ": " + failure.what();
            }
            return "cannot open package " + shown;
        case PackageStatus::HeaderRejected:
            return "package " + shown + " does not open with library file " + Quoted(library) +
                   ": it was made for another library file, or it is damaged";
        case PackageStatus::WrongMagic:
            return "package " + shown + " opens with library file " + Quoted(library) + " but is not a package";
        case PackageStatus::IndexRejected:
            return "package " + shown + " is damaged: its index is cut short or does not authenticate";
        case PackageStatus::Dropped:
            return "ran out of memory while reading package " + shown;
        case PackageStatus::Accepted:
        case PackageStatus::NotTried:
            break;
    }
    return "cannot read package " + shown;
}

// Why the load took no path from the package's manifest, or nothing when it did. Read as the load
// reads it: decrypted whatever its method byte says, never decompressed.
std::optional<std::string> WhyManifestUnread() {
    const auto record = PackageIndex.find(ManifestKey);
    if (record == PackageIndex.end()) {
        return "the package has none";
    }
    const PackageEntry& entry = record->second.entry;
    std::vector<std::uint8_t> plain;
    if (!ReadStoredBytes(record->second, plain)) {
        return "the package ends before the manifest does";
    }
    if (!DecryptBuffer(plain, DeriveEntryKey({entry.salt.begin(), entry.salt.end()}),
                       {entry.nonce.begin(), entry.nonce.end()})) {
        return "it does not decrypt: it is damaged";
    }
    if (!IsWholeManifest(plain)) {
        return "its last record is cut short";
    }
    return std::nullopt;
}

// What would let the library open an entry: its file stored another way.
std::string Advice(const PackageEntry& entry, const std::string& relative) {
    const bool encrypted = IsEncryptedMethod(entry.method);
    const std::uint64_t unsealed = entry.storedSize - std::min<std::uint64_t>(entry.storedSize, encrypted ? TagSize : 0);
    if (IsCompressedMethod(entry.method)) {
        return WhatTheLibraryOpens(relative, entry.decodedSize, unsealed, entry.method);
    }
    return WhatTheLibraryOpens(relative, unsealed, std::nullopt, entry.method);
}

}  // namespace

std::size_t ListPackage(const fs::path& library, const fs::path& package, bool check, std::ostream& out) {
    ReadLibraryDll(library);  // refused here, with the reason, rather than by the reader without one
    // The reader would open a folder on some systems and find no header in it, and wait on a pipe.
    switch (KindOfGiven(package, "package")) {
        case EntryKind::Folder:
            throw PackageWriterError("package " + Quoted(package) + " is a folder");
        case EntryKind::Other:
            throw PackageWriterError("package " + Quoted(package) + " is a pipe or a device, not a file");
        default:
            break;
    }
    // The reader loads the names in PackageNames from a game folder: point it at this one file.
    // As the game gives it: never in the \\?\ form.
    const fs::path absolute = PlainPath(AbsolutePath(package));
    std::wstring folder = WideFromPath(absolute.parent_path());
    while (folder.size() > 1 && (folder.back() == L'/' || folder.back() == L'\\')) {
        folder.pop_back();
    }
    const std::vector<std::wstring> savedNames = PackageNames;
    PackageNames = {WideFromPath(absolute.filename())};
    struct Restore {
        const std::vector<std::wstring>& names;
        ~Restore() {
            ShutdownPackageReader(nullptr);
            PackageNames = names;
        }
    } restore{savedNames};

    const std::vector<PackageStatus> statuses = LoadPackagesFrom(WideFromPath(library), folder);
    const PackageStatus status = statuses.empty() ? PackageStatus::Dropped : statuses.front();
    if (status != PackageStatus::Accepted) {
        throw PackageWriterError(WhyNotUsed(status, package, library, folder.size() + 1 + PackageNames.front().size()));
    }
    // The check reads every entry from the package in pieces: the copies the load preloaded are not needed.
    PreloadedEntries.clear();

    out << "key                                                              method     stored    decoded  path\n";
    std::size_t damaged = 0;
    std::size_t unchecked = 0;
    std::size_t tooLarge = 0;
    for (const auto& [key, record] : PackageIndex) {
        const PackageEntry& entry = record.entry;
        out << Botan::hex_encode(key.data(), key.size(), false) << ' ' << std::setw(6) << unsigned{entry.method}
            << ' ' << std::setw(10) << entry.storedSize << ' ' << std::setw(10) << entry.decodedSize << "  ";
        const auto path = ManifestKeyToPath.find(key);
        std::string relative = "PATH";
        if (path != ManifestKeyToPath.end()) {
            // Manifest paths hold UTF-16 units, one per wchar_t on every platform.
            std::u16string units(path->second.size(), u'\0');
            std::transform(path->second.begin(), path->second.end(), units.begin(),
                           [](wchar_t unit) { return static_cast<char16_t>(unit & 0xFFFF); });
            relative = Utf8OfUnits(units);
            out << relative;
        } else {
            out << (key == ManifestKey ? "(manifest)" : "-");
        }
        if (check) {
            std::optional<std::string> damage;
            bool checked = true;
            try {
                damage = WhyEntryDamaged(record);
            } catch (const std::bad_alloc&) {
                checked = false;
            }
            const std::optional<std::string> why = WhyLibraryCannotOpen(entry);
            damaged += damage ? 1 : 0;
            unchecked += checked ? 0 : 1;
            tooLarge += !damage && why ? 1 : 0;
            out << (damage     ? "  DAMAGED: " + *damage
                    : !checked ? std::string("  NOT CHECKED: ran out of memory")
                    : why      ? "  TOO LARGE for the library: " + *why + "; " + Advice(entry, relative)
                               : std::string("  ok"));
        }
        out << '\n';
    }
    const std::optional<std::string> unread = WhyManifestUnread();
    if (unread) {
        out << "the manifest (the package's list of paths) cannot be read: " << *unread << '\n';
    }
    out << PackageIndex.size() << " entries, " << ManifestKeyToPath.size() << " manifest paths";
    if (check) {
        out << ", " << damaged << " damaged";
        if (unchecked != 0) {
            out << ", " << unchecked << " not checked (out of memory)";
        }
        if (tooLarge != 0) {
            out << ", " << tooLarge << " too large for the library (in the game's 32-bit process it holds an entry's "
                << "stored, decrypted and decoded bytes at once, each in one piece)";
        }
    }
    out << '\n';
    return check ? damaged + unchecked + tooLarge + (unread ? 1 : 0) : 0;
}
