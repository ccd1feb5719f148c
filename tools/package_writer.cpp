#include "package_writer.h"

#include "input_files.h"
#include "library_limits.h"
#include "name_rules.h"
#include "path_text.h"
#include "tool_system.h"

#include <botan/system_rng.h>

#include <algorithm>
#include <new>
#include <optional>
#include <utility>

namespace fs = std::filesystem;

void (*InputReadHook)(const std::string& relative, std::uint64_t done) = nullptr;

namespace {

std::vector<std::uint8_t> ToVector(const auto& bytes) { return std::vector<std::uint8_t>(bytes.begin(), bytes.end()); }

// Seals plaintext under a key: encrypted bytes followed by the tag.
std::vector<std::uint8_t> Sealed(std::vector<std::uint8_t> plain, const Botan::secure_vector<std::uint8_t>& key,
                                 const std::array<std::uint8_t, NonceSize>& nonce) {
    EncryptBuffer(plain, key, ToVector(nonce));
    return plain;
}

}  // namespace

PackageLayout NewPackageLayout() {
    PackageLayout layout;
    Botan::system_rng().randomize(layout.headerNonce);
    Botan::system_rng().randomize(layout.indexNonce);
    return layout;
}

PackageEntry& AddEntry(PackageLayout& layout, EncodedEntry encoded) {
    encoded.entry.offset = layout.data.size();
    layout.data.insert(layout.data.end(), encoded.payload.begin(), encoded.payload.end());
    return layout.entries.emplace_back(encoded.entry);
}

std::vector<std::uint8_t> HeaderPlaintext(const std::array<std::uint8_t, NonceSize>& indexNonce,
                                          std::uint32_t indexSize, std::uint64_t dataOffset) {
    std::vector<std::uint8_t> header(HeaderPlainSize);
    StoreLE32(&header[HeaderMagicAt], PackageMagic);
    std::copy(indexNonce.begin(), indexNonce.end(), header.begin() + HeaderIndexNonceAt);
    StoreLE32(&header[HeaderIndexSizeAt], indexSize);
    StoreLE64(&header[HeaderDataOffsetAt], dataOffset);
    return header;
}

std::vector<std::uint8_t> IndexPlaintext(const std::vector<PackageEntry>& entries) {
    std::vector<std::uint8_t> plain(IndexPrefixSize + entries.size() * EntryRecordSize);
    StoreLE32(plain.data(), static_cast<std::uint32_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        StorePackageEntry(entries[i], &plain[IndexPrefixSize + i * EntryRecordSize]);
    }
    return plain;
}

std::vector<std::uint8_t> SealedPrefix(const PackageLayout& layout, const std::vector<std::uint8_t>& header,
                                       const std::vector<std::uint8_t>& index,
                                       const Botan::secure_vector<std::uint8_t>& secret) {
    std::vector<std::uint8_t> prefix(layout.headerNonce.begin(), layout.headerNonce.end());
    const std::vector<std::uint8_t> sealedHeader = Sealed(header, secret, layout.headerNonce);
    const std::vector<std::uint8_t> sealedIndex = Sealed(index, secret, layout.indexNonce);
    prefix.insert(prefix.end(), sealedHeader.begin(), sealedHeader.end());
    prefix.insert(prefix.end(), sealedIndex.begin(), sealedIndex.end());
    return prefix;
}

namespace {

// Header nonce, sealed header and the sealed index of so many records: where the payloads begin.
std::uint64_t PrefixSizeFor(std::size_t entryCount) {
    return IndexFileOffset + IndexPrefixSize + std::uint64_t{entryCount} * EntryRecordSize + TagSize;
}

std::vector<std::uint8_t> PackagePrefix(const PackageLayout& layout, const Botan::secure_vector<std::uint8_t>& secret) {
    const std::uint64_t prefixSize = PrefixSizeFor(layout.entries.size());
    return SealedPrefix(
        layout, HeaderPlaintext(layout.indexNonce, static_cast<std::uint32_t>(prefixSize - IndexFileOffset), prefixSize),
        IndexPlaintext(layout.entries), secret);
}

}  // namespace

std::vector<std::uint8_t> PackageBytes(const PackageLayout& layout, const Botan::secure_vector<std::uint8_t>& secret) {
    std::vector<std::uint8_t> file = PackagePrefix(layout, secret);
    file.insert(file.end(), layout.data.begin(), layout.data.end());
    return file;
}

namespace {

// Turns the system's reason for a failed write into the writer's message.
template <typename Body>
void Writing(const fs::path& output, Body&& body) {
    try {
        body();
    } catch (const SystemError& error) {
        throw PackageWriterError("cannot write " + Quoted(output) + ": " + error.what());
    }
}

// Where the package is written: the output, or where the output is a link, the file it leads to
// (replaced beside itself, the link kept: the game folder's package is the one the translator means).
// The folder it goes into must be there; the output must be no folder, pipe or device (nor a name
// that Windows takes for one), no link to nothing, and not held open where that keeps it from being
// replaced: told now, not after every file is packed.
fs::path OutputTarget(const fs::path& output) {
    const fs::path given = output.parent_path();
    RequireFolder(given.empty() ? fs::path(".") : given, "output folder");
    const std::string shown = "output " + Quoted(output);
    if (NamesOpenDevices) {
        if (const std::optional<std::string> device = DeviceNamed(Utf8Of(output.filename()).value_or(""))) {
            throw PackageWriterError(shown + " is a device name: Windows opens the device " + *device + " in its place");
        }
    }
    switch (KindOfGiven(output, "output")) {
        case EntryKind::Folder:
            throw PackageWriterError(shown + " is a folder: name the package file");
        case EntryKind::Other:
            throw PackageWriterError(shown + " is a pipe or a device, not a file");
        case EntryKind::LinkLoop:
            throw PackageWriterError(shown + " is a link that leads round in a loop, to nothing");
        case EntryKind::Missing:
            if (IsLink(output)) {
                throw PackageWriterError(shown + " is a link to something that does not exist");
            }
            return output;
        default:
            break;
    }
    fs::path target;
    try {
        target = FinalPath(output);
    } catch (const SystemError& error) {
        throw PackageWriterError("cannot use " + shown + ": " + error.what());
    }
    bool held = false;
    try {
        held = HeldOpenElsewhere(target);
    } catch (const SystemError& error) {
        throw PackageWriterError("cannot replace " + shown + ": " + error.what());
    }
    if (held) {
        throw PackageWriterError(shown + " is open in another program (the game, perhaps), which keeps it from " +
                                 "being replaced: close that program and pack again");
    }
    return target;
}

// The output (written at target) must not replace the library (the key comes from it) or an input
// file, nor land in the input folder (the next run would pack it). Compared as files, not as names:
// through links, other spellings and letter case.
void CheckOutputStandsApart(const fs::path& output, const fs::path& target, const fs::path& library,
                            const fs::path& folder, const std::vector<InputFile>& files) {
    if (SameFile(target, library)) {
        throw PackageWriterError("output " + Quoted(output) +
                                 " is the library file: the package's key comes from it, so it is never overwritten");
    }
    // Only a link can lead out of the input folder to an existing output; a hard link is left alone
    // by the rename that replaces the output.
    for (const InputFile& file : files) {
        if (file.linked && SameFile(file.path, target)) {
            throw PackageWriterError("output " + Quoted(output) + " is the input file " + Shown(file.relative));
        }
    }
    std::error_code error;
    // Walked up in the plain form, which the standard library takes apart as Windows does.
    const fs::path absolute = fs::absolute(PlainPath(target)).parent_path();
    const fs::path outputFolder = fs::canonical(absolute, error);
    const fs::path outputPath = (error ? absolute.lexically_normal() : outputFolder) / target.filename();
    for (fs::path at = outputPath.parent_path(); !at.empty(); at = at.parent_path()) {
        if (SameFile(at, folder)) {
            const std::optional<std::string> below =
                Utf8Of(outputPath.lexically_relative(at).generic_string<fs::path::value_type>());
            const Digest32 key = HashPathKey(below.value_or(""));
            const auto same = std::find_if(files.begin(), files.end(),
                                           [&](const InputFile& file) { return below && file.key == key; });
            if (same != files.end()) {
                throw PackageWriterError("output " + Quoted(output) + " is the input file " + Shown(same->relative));
            }
            throw PackageWriterError("output " + Quoted(output) + " is inside the input folder " + Quoted(folder) +
                                     ": the next run would pack it");
        }
        if (at == at.parent_path()) {
            break;
        }
    }
}

// A rule whose pattern matches no file is most likely mistyped: the translator hears of it before the
// files are packed without it.
void WarnOfUnmatchedRules(const WriterOptions& options, const std::vector<InputFile>& files) {
    if (!options.warn) {
        return;
    }
    for (const FileRule& rule : options.rules) {
        const bool matched = std::any_of(files.begin(), files.end(),
                                         [&](const InputFile& file) { return MatchesPattern(rule.pattern, file.relative); });
        if (!matched) {
            const char* option = rule.storage ? "--method" : rule.preload.value_or(false) ? "--preload" : "--no-preload";
            options.warn("pattern " + Shown(rule.pattern) + " (" + option + ") matches no file");
        }
    }
}

// What to try when packing a file ran out of memory: only what would help.
std::string OutOfMemoryFor(const InputFile& file, std::uint64_t size, const EntryOptions& options, int zstdLevel,
                           std::optional<std::uint64_t> block) {
    std::string message = "ran out of memory packing " + Shown(file.relative) + " (" + MibText(size, Rounding::Up) + ")";
    const std::string closeOthers = "close other programs and try again";
    if (block) {
        return message + ": it is held in one block of " + MibText(*block, Rounding::Up) +
               " while it is packed, and none that large could be had; " + closeOthers;
    }
    if (options.storage == Storage::Store || options.storage == Storage::Encrypt) {
        return message + ": " + closeOthers;
    }
    std::string ways;
    if (zstdLevel > 1) {
        ways = "a lower --level needs less";
    }
    // Without compression, stored in a way the library opens.
    for (const Storage storage : {Storage::Encrypt, Storage::Store}) {
        if (!WhyLibraryCannotOpenFile(size, storage)) {
            ways += std::string(ways.empty() ? "" : ", or ") + "store it without compression (--method " +
                    ShellQuoted(PatternOf(file.relative) + (storage == Storage::Encrypt ? "=encrypt" : "=store")) + ")";
            break;
        }
    }
    return message + ": besides the file, zstd at level " + std::to_string(zstdLevel) + " needs memory of its own; " +
           (ways.empty() ? closeOthers : ways);
}

// A file the library would not open in the game: named, with its size, why and what would do.
PackageWriterError TooLargeForTheLibrary(const InputFile& file, std::uint64_t size, const std::string& why,
                                         std::optional<std::uint64_t> frame, std::uint8_t method) {
    std::string message = "input file " + Shown(file.relative) + " (" + MibText(size, Rounding::Up) + "): " + why;
    message += "; " + (size <= LibraryFetchLimit ? WhatTheLibraryOpens(file.relative, size, frame, method)
                                                 : "leave it out of the package, or make it smaller");
    return PackageWriterError(message);
}

// What the library opens but a game that is not large-address-aware may not hold: told, not refused
// (a game that is may hold it, and one that is not may, early, while it holds little else).
void WarnIfAGameMayNotHold(const WriterOptions& options, const InputFile& file, const PackageEntry& entry) {
    if (!options.warn) {
        return;
    }
    if (const std::optional<std::string> why = WhyGameMayNotHold(entry)) {
        options.warn("input file " + Shown(file.relative) + " (" + MibText(entry.decodedSize, Rounding::Up) +
                     "): " + *why + "; " + WhatAGameHolds(file.relative, entry));
    }
}

// The same for the preloaded files together, naming the first ten.
void WarnIfAGameMayNotHoldPreloaded(const WriterOptions& options, const std::vector<InputFile>& files,
                                    const std::vector<PackageEntry>& entries) {
    const std::optional<std::string> why = WhyGameMayNotHoldPreloaded(entries);
    if (!options.warn || !why) {
        return;
    }
    constexpr std::size_t Named = 10;
    std::size_t count = 0;
    std::string names;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (IsPreloadedMethod(entries[i].method) && ++count <= Named) {
            names += (count == 1 ? " " : ", ") + Shown(files[i].relative);
        }
    }
    if (count > Named) {
        names += " and " + std::to_string(count - Named) + " more";
    }
    options.warn("the " + std::to_string(count) + " preloaded files" + names + " " + *why +
                 "; preload fewer of them (--no-preload PATTERN)");
}

// What the rules and the size of a file alone tell, before it is read: a way of storing it that the
// rules contradict (plain and preloaded), or one the library would not open.
void RefuseBeforeReading(const InputFile& file, std::uint64_t size, const EntryOptions& options) {
    std::uint8_t method = 7;  // Auto: compressed and encrypted, or encrypted
    try {
        method = options.storage == Storage::Auto ? method : MethodFor(options.storage, options.preload);
    } catch (const PackageWriterError& error) {
        throw PackageWriterError("input file " + Shown(file.relative) + ": " + error.what());
    }
    if (const std::optional<std::string> why = WhyLibraryCannotOpenFile(size, options.storage)) {
        throw TooLargeForTheLibrary(file, size, *why, std::nullopt, method);
    }
}

PackageWriterError ChangedWhilePacked(const InputFile& file, const std::string& why) {
    return PackageWriterError("input file " + Shown(file.relative) + " changed while it was being packed: " + why +
                              "; pack again once nothing writes to it");
}

// A file is read whole by the checks before packing when it is this small, as long as all that is
// so held stays within the budget: every file is opened there anyway, and a second open to pack it
// would cost more than reading it (under Wine, many times more).
constexpr std::uint64_t ReadWholeUpTo = 64 << 10;
constexpr std::uint64_t ReadWholeBudget = 64 << 20;

// The bytes of a small file, read whole; a file that changed meanwhile is refused.
std::vector<std::uint8_t> ReadWhole(const InputFile& file, FileReader& reader) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(reader.Size()));
    bytes.resize(reader.Read(bytes));
    if (InputReadHook != nullptr) {
        InputReadHook(file.relative, bytes.size());
    }
    if (const std::optional<std::string> why = WhyChanged(reader, bytes.size())) {
        throw ChangedWhilePacked(file, *why);
    }
    return bytes;
}

// Everything about the input files that can be known before the first is packed: each can be opened
// for reading (a file held open by another program, one the user may not read), and what its rules
// and size tell. A refusal after minutes of packing other files helps nobody. The size comes from the
// folder's listing where that tells it, and the open then asks the file nothing (under Wine its first
// question costs as much again as the open); small files are read whole while they are open. Returns
// what it read, by the files' order.
std::vector<std::optional<std::vector<std::uint8_t>>> CheckInputsBeforePacking(const std::vector<InputFile>& files,
                                                                              const WriterOptions& options) {
    std::vector<std::optional<std::vector<std::uint8_t>>> read(files.size());
    std::uint64_t held = 0;
    const auto readWhole = [&held](std::uint64_t size) {
        return size <= ReadWholeUpTo && held + size <= ReadWholeBudget;
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
        const InputFile& file = files[i];
        const EntryOptions entryOptions = ResolveEntryOptions(options.rules, file.relative);
        const bool small = file.size && readWhole(*file.size);
        try {
            if (small || !file.size) {
                FileReader reader(file.path);
                RefuseBeforeReading(file, reader.Size(), entryOptions);
                // Its size again, as opened: it may have grown since it was listed.
                if (small && readWhole(reader.Size())) {
                    read[i] = ReadWhole(file, reader);
                    held += read[i]->size();
                }
                continue;
            }
            FileReader::CheckOpens(file.path);
        } catch (const SystemError& error) {
            throw PackageWriterError("cannot read input file " + Shown(file.relative) + ": " + error.what());
        }
        RefuseBeforeReading(file, *file.size, entryOptions);
    }
    return read;
}

// One input file's content, read in pieces and encoded; what fails names the file. whyChanged, asked
// once it is encoded, tells whether the file changed meanwhile.
EncodedEntry EncodeContent(const InputFile& file, ContentReader& content, const EntryOptions& options,
                           const Botan::secure_vector<std::uint8_t>& secret, int zstdLevel,
                           const std::function<std::optional<std::string>()>& whyChanged) {
    const std::uint64_t size = content.size;
    std::optional<EncodedEntry> encoded;
    try {
        encoded = EncodeFile(file.key, content, options, secret, zstdLevel);
    } catch (const ContentChanged& error) {
        throw ChangedWhilePacked(file, error.what());
    } catch (const BlockUnavailable& error) {
        throw PackageWriterError(OutOfMemoryFor(file, size, options, zstdLevel, error.size));
    } catch (const std::bad_alloc&) {
        throw PackageWriterError(OutOfMemoryFor(file, size, options, zstdLevel, std::nullopt));
    } catch (const PackageWriterError& error) {
        throw PackageWriterError(Shown(file.relative) + ": " + error.what());
    }
    if (const std::optional<std::string> why = whyChanged()) {
        throw ChangedWhilePacked(file, *why);
    }
    const PackageEntry& entry = encoded->entry;
    if (const std::optional<std::string> why = WhyLibraryCannotOpen(entry)) {
        const bool compressed = IsCompressedMethod(entry.method);
        throw TooLargeForTheLibrary(
            file, size, *why,
            compressed ? std::optional(entry.storedSize - (IsEncryptedMethod(entry.method) ? TagSize : 0)) : std::nullopt,
            entry.method);
    }
    return std::move(*encoded);
}

// One input file, opened again and read in pieces, or the bytes that the checks read whole.
EncodedEntry EncodeInput(const InputFile& file, std::optional<std::vector<std::uint8_t>> bytes,
                         const EntryOptions& options, const Botan::secure_vector<std::uint8_t>& secret, int zstdLevel) {
    if (bytes) {
        std::size_t at = 0;
        ContentReader content{bytes->size(),
                              [&](std::span<std::uint8_t> into) {
                                  const std::size_t count = std::min(into.size(), bytes->size() - at);
                                  std::copy_n(bytes->begin() + static_cast<std::ptrdiff_t>(at), count, into.begin());
                                  at += count;
                                  return count;
                              },
                              [&] { at = 0; }};
        return EncodeContent(file, content, options, secret, zstdLevel, [] { return std::nullopt; });
    }
    try {
        FileReader reader(file.path);
        const std::uint64_t size = reader.Size();
        RefuseBeforeReading(file, size, options);  // again: it may have grown since the start
        std::uint64_t left = size;  // what it holds beyond is a change, told once it is read
        ContentReader content{size,
                              [&](std::span<std::uint8_t> into) {
                                  const std::size_t count =
                                      reader.Read(into.first(static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), left))));
                                  left -= count;
                                  if (InputReadHook != nullptr) {
                                      InputReadHook(file.relative, size - left);
                                  }
                                  return count;
                              },
                              [&] {
                                  reader.Rewind();
                                  left = size;
                              }};
        return EncodeContent(file, content, options, secret, zstdLevel, [&] { return WhyChanged(reader, size); });
    } catch (const SystemError& error) {
        throw PackageWriterError("cannot read input file " + Shown(file.relative) + ": " + error.what());
    }
}

}  // namespace

void WriteFileAtomically(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    Writing(path, [&] {
        TemporaryFile file(path);
        file.Write(bytes);
        file.Commit();
    });
}

WriteSummary WritePackage(const fs::path& library, const fs::path& folder, const fs::path& output,
                          const WriterOptions& options) {
    if (options.zstdLevel < 1 || options.zstdLevel > MaxZstdLevel()) {
        throw PackageWriterError("zstd level must be between 1 and " + std::to_string(MaxZstdLevel()));
    }
    const Botan::secure_vector<std::uint8_t> secret = HashBytes(ReadLibraryDll(library));
    const Digest32 manifestKey = HashPathKey(ManifestPath);
    const fs::path target = OutputTarget(output);
    const std::vector<InputFile> files = ListInputFiles(folder, manifestKey);
    CheckOutputStandsApart(output, target, library, folder, files);
    WarnOfUnmatchedRules(options, files);
    std::vector<std::optional<std::vector<std::uint8_t>>> read = CheckInputsBeforePacking(files, options);

    PackageLayout layout = NewPackageLayout();
    layout.entries.reserve(files.size() + 1);
    // The index size is known from the count alone (every file and the manifest): payloads go after
    // a placeholder for the prefix, one file in memory at a time, and the prefix is written last.
    const std::uint64_t prefixSize = PrefixSizeFor(files.size() + 1);
    std::uint64_t dataSize = 0;
    Writing(output, [&] {
        TemporaryFile temporary(target);
        temporary.Write(std::vector<std::uint8_t>(static_cast<std::size_t>(prefixSize)));
        auto place = [&](EncodedEntry encoded, const std::string& name) {
            if (encoded.payload.size() > MaxBufferSize) {
                throw PackageWriterError(Shown(name) + " is too large once encoded (2 GiB or more)");
            }
            encoded.entry.offset = dataSize;
            temporary.Write(encoded.payload);
            dataSize += encoded.payload.size();
            layout.entries.push_back(encoded.entry);
        };

        std::vector<ManifestRecord> manifest;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const InputFile& file = files[i];
            place(EncodeInput(file, std::exchange(read[i], std::nullopt), ResolveEntryOptions(options.rules, file.relative),
                              secret, options.zstdLevel),
                  file.relative);
            WarnIfAGameMayNotHold(options, file, layout.entries.back());
            manifest.push_back({file.key, Utf16Of(file.relative)});
        }
        WarnIfAGameMayNotHoldPreloaded(options, files, layout.entries);
        place(EncodeManifestAs(manifestKey, manifest, secret), ManifestPath);

        temporary.Rewind();
        temporary.Write(PackagePrefix(layout, secret));
        temporary.Commit();
    });
    return WriteSummary{files.size(), prefixSize + dataSize};
}
