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

// What --check found, over the whole package.
struct CheckCounts {
    std::size_t damaged = 0;
    std::size_t unchecked = 0;    // memory did not suffice
    std::size_t tooLarge = 0;
    std::size_t mayNotOpen = 0;   // in a game that is not large-address-aware: a warning
    std::size_t uncheckable = 0;  // nothing tells whether its bytes were changed: a warning
};

// The marks --check gives one entry ("  ok", "  DAMAGED: ..."), counted. `preloaded`: why the
// preloaded entries together may not be held, where this entry is one of them.
std::string CheckMarks(const PackageIndexRecord& record, const std::string& relative,
                       const std::optional<std::string>& preloaded, CheckCounts& counts) {
    const PackageEntry& entry = record.entry;
    EntryCheck bytes;
    try {
        bytes = CheckEntryBytes(record);
    } catch (const std::bad_alloc&) {
        ++counts.unchecked;
        return "  NOT CHECKED: ran out of memory";
    }
    if (bytes.damage) {
        ++counts.damaged;
        return "  DAMAGED: " + *bytes.damage;
    }
    if (const std::optional<std::string> why = WhyLibraryCannotOpen(entry)) {
        ++counts.tooLarge;
        return "  TOO LARGE for the library: " + *why + "; " + WhatTheLibraryOpens(relative, entry);
    }
    std::string marks;
    if (const std::optional<std::string> why = WhyGameMayNotHold(entry)) {
        marks += "  MAY NOT OPEN: " + *why + "; " + WhatAGameHolds(relative, entry);
    } else if (preloaded && IsPreloadedMethod(entry.method)) {
        marks += "  MAY NOT OPEN: preloaded, and the preloaded entries together " + *preloaded +
                 "; preload fewer of them (--no-preload " + ShellQuoted(PatternOf(relative)) + ")";
    }
    counts.mayNotOpen += marks.empty() ? 0 : 1;
    if (bytes.uncheckable) {
        ++counts.uncheckable;
        marks += "  NOT CHECKABLE: " + *bytes.uncheckable;
    }
    return marks.empty() ? "  ok" : marks;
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
    CheckCounts counts;
    std::vector<PackageEntry> preloaded;
    for (const auto& [key, record] : PackageIndex) {
        if (IsPreloadedMethod(record.entry.method)) {
            preloaded.push_back(record.entry);
        }
    }
    const std::optional<std::string> preloadedTooMuch = WhyGameMayNotHoldPreloaded(preloaded);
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
            out << CheckMarks(record, relative, preloadedTooMuch, counts);
        }
        out << '\n';
    }
    const std::optional<std::string> unread = WhyManifestUnread();
    if (unread) {
        out << "the manifest (the package's list of paths) cannot be read: " << *unread << '\n';
    }
    out << PackageIndex.size() << " entries, " << ManifestKeyToPath.size() << " manifest paths";
    if (check) {
        out << ", " << counts.damaged << " damaged";
        if (counts.unchecked != 0) {
            out << ", " << counts.unchecked << " not checked (out of memory)";
        }
        if (counts.tooLarge != 0) {
            out << ", " << counts.tooLarge << " too large for the library (in the game's 32-bit process it holds an "
                << "entry's stored, decrypted and decoded bytes at once, each in one piece)";
        }
        if (counts.mayNotOpen != 0) {
            out << ", " << counts.mayNotOpen << " may not open in a game that is not large-address-aware";
        }
        if (counts.uncheckable != 0) {
            out << ", " << counts.uncheckable << " not checkable (stored plain, or compressed without a checksum)";
        }
    }
    out << '\n';
    // What may not open, and what cannot be checked, is told but fails nothing.
    return check ? counts.damaged + counts.unchecked + counts.tooLarge + (unread ? 1 : 0) : 0;
}
