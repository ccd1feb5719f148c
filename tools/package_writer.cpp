#include "package_writer.h"

#include "package/entry_data.h"
#include "package/package_reader.h"
#include "package/wide_path.h"
#include "path_chars.h"
#include "path_text.h"
#include "tool_system.h"

#include <botan/cipher_mode.h>
#include <botan/hex.h>
#include <botan/system_rng.h>

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> ToVector(const auto& bytes) { return std::vector<std::uint8_t>(bytes.begin(), bytes.end()); }

// A file that the writer cannot hold in one buffer is refused before it is read.
void RefuseTooLarge(std::uint64_t size, const std::string& what, const std::string& shown) {
    if (size > MaxBufferSize) {
        throw PackageWriterError(what + " " + shown + " is 2 GiB or larger");
    }
}

// Reads a whole file for the writer: what fails says what the file was ("library file", "input
// file"), which one, and why.
std::vector<std::uint8_t> ReadFileFor(const fs::path& path, const std::string& what, const std::string& shown) {
    try {
        FileReader file(path);
        RefuseTooLarge(file.Size(), what, shown);
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.Size()));
        bytes.resize(file.Read(bytes));  // fewer if it shrank while being read
        return bytes;
    } catch (const SystemError& error) {
        throw PackageWriterError("cannot read " + what + " " + shown + ": " + error.what());
    }
}

// Seals plaintext under a key: encrypted bytes followed by the tag.
std::vector<std::uint8_t> Sealed(std::vector<std::uint8_t> plain, const Botan::secure_vector<std::uint8_t>& key,
                                 const std::array<std::uint8_t, NonceSize>& nonce) {
    EncryptBuffer(plain, key, ToVector(nonce));
    return plain;
}

}  // namespace

bool MatchesPattern(std::string_view pattern, std::string_view path) {
    // A pattern written the Windows way: no path holds a backslash, so it can only mean a separator.
    const auto separated = [](char c) { return c == '\\' ? '/' : LowerAscii(c); };
    // Greedy matching with one backtrack point for the last '*'.
    std::size_t p = 0, s = 0, starP = std::string_view::npos, starS = 0;
    while (s < path.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starS = s;
        } else if (p < pattern.size() && (pattern[p] == '?' || separated(pattern[p]) == LowerAscii(path[s]))) {
            ++p;
            ++s;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            s = ++starS;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

EntryOptions ResolveEntryOptions(const WriterOptions& options, std::string_view relativePath) {
    EntryOptions resolved;
    for (const FileRule& rule : options.rules) {
        if (!MatchesPattern(rule.pattern, relativePath)) {
            continue;
        }
        if (rule.storage) {
            resolved.storage = *rule.storage;
        }
        if (rule.preload) {
            resolved.preload = *rule.preload;
        }
    }
    return resolved;
}

std::uint8_t MethodFor(Storage storage, bool preload) {
    switch (storage) {
        case Storage::Store:
            if (preload) {
                throw PackageWriterError("a file stored plain cannot be preloaded (compress or encrypt it)");
            }
            return 0;
        case Storage::Compress:
            return preload ? 3 : 2;
        case Storage::Encrypt:
            return preload ? 6 : 5;
        case Storage::Both:
            return preload ? 4 : 7;
        case Storage::Auto:
            break;
    }
    throw std::logic_error("MethodFor needs a definite storage");
}

namespace {

// The library file's bytes; what is not a file is refused before it is read (a pipe could be read
// forever).
std::vector<std::uint8_t> ReadLibrary(const fs::path& library) {
    std::optional<EntryKind> kind;
    try {
        kind = KindOf(library);
    } catch (const SystemError&) {
        // Reading it below says why.
    }
    if (kind == EntryKind::Folder) {
        throw PackageWriterError("library file " + Quoted(library) + " is a folder: give the DLL file itself");
    }
    if (kind == EntryKind::Other) {
        throw PackageWriterError("library file " + Quoted(library) + " is a pipe or a device, not a file");
    }
    return ReadFileFor(library, "library file", Quoted(library));
}

// The bytes of the library a package is made or read for, which must be a 32-bit Windows DLL: a
// package made for any other file would never open in the game.
std::vector<std::uint8_t> ReadLibraryDll(const fs::path& library) {
    std::vector<std::uint8_t> bytes = ReadLibrary(library);
    if (const std::optional<std::string> why = WhyNotWindowsDll(bytes)) {
        throw PackageWriterError("library file " + Quoted(library) + " is not a 32-bit Windows DLL: " + *why);
    }
    return bytes;
}

}  // namespace

Botan::secure_vector<std::uint8_t> MasterSecretOf(const fs::path& library) { return HashBytes(ReadLibrary(library)); }

std::optional<std::string> WhyNotWindowsDll(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t PeOffsetAt = 0x3C, CoffSize = 24;
    constexpr std::uint16_t MachineX86 = 0x14C, DllFlag = 0x2000, Pe32Magic = 0x10B;
    if (bytes.empty()) {
        return "it is empty";
    }
    if (bytes.size() < PeOffsetAt + 4 || bytes[0] != 'M' || bytes[1] != 'Z') {
        return "it does not begin as a Windows program file does (MZ)";
    }
    const std::uint32_t pe = LoadLE32(&bytes[PeOffsetAt]);
    if (pe > bytes.size() || bytes.size() - pe < CoffSize + 2 || LoadLE32(&bytes[pe]) != 0x4550) {
        return "it has no PE header";
    }
    const auto le16 = [&](std::size_t at) { return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8); };
    if (const std::uint16_t machine = le16(pe + 4); machine != MachineX86) {
        char code[8];
        std::snprintf(code, sizeof code, "0x%04X", unsigned{machine});
        return machine == 0x8664 ? std::string("it is a 64-bit DLL") : "it is not for x86 (machine " + std::string(code) + ")";
    }
    if ((le16(pe + 22) & DllFlag) == 0) {
        return "it is a program, not a DLL";
    }
    if (le16(pe + CoffSize) != Pe32Magic) {
        return "it is not a 32-bit (PE32) image";
    }
    return std::nullopt;
}

std::vector<std::uint8_t> StandInLibrary(std::span<const std::uint8_t> body) {
    constexpr std::size_t HeadersSize = 0x40 + 24 + 0xE0;
    std::vector<std::uint8_t> dll(HeadersSize + body.size(), 0);
    dll[0] = 'M';
    dll[1] = 'Z';
    StoreLE32(&dll[0x3C], 0x40);
    StoreLE32(&dll[0x40], 0x4550);                 // "PE\0\0"
    dll[0x44] = 0x4C, dll[0x45] = 0x01;            // x86
    dll[0x54] = 0xE0;                              // size of the optional header
    dll[0x56] = 0x02, dll[0x57] = 0x21;            // executable, 32-bit words, DLL
    dll[0x58] = 0x0B, dll[0x59] = 0x01;            // PE32
    std::copy(body.begin(), body.end(), dll.begin() + HeadersSize);
    return dll;
}

std::vector<std::uint8_t> RandomBytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    Botan::system_rng().randomize(bytes);
    return bytes;
}

void EncryptBuffer(std::vector<std::uint8_t>& data, const Botan::secure_vector<std::uint8_t>& key,
                   const std::vector<std::uint8_t>& nonce) {
    auto mode = Botan::Cipher_Mode::create_or_throw(RebuildConstant(CipherModeName.data(), CipherModeNameLength),
                                                    Botan::Cipher_Dir::Encryption, "");
    mode->set_key(key);
    mode->start(nonce);
    // In place, and the tag after it: within the vector's capacity where the caller left room.
    mode->process(data.data(), data.size());
    Botan::secure_vector<std::uint8_t> tag;
    mode->finish(tag);
    data.insert(data.end(), tag.begin(), tag.end());
}

namespace {

// The most content is read in at a time. At level 19 zstd compresses a stream of 1 MiB pieces some
// 20% more slowly than the whole input at once, one of 4 MiB pieces within about 5 to 10%; larger
// pieces gain little more.
constexpr std::size_t ReadPieceSize = 4 << 20;

// Content from memory, read in pieces like a file.
ContentReader ReaderOf(const std::vector<std::uint8_t>& content) {
    auto at = std::make_shared<std::size_t>(0);
    return {content.size(),
            [&content, at](std::span<std::uint8_t> into) {
                const std::size_t count = std::min(into.size(), content.size() - *at);
                std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(*at), count, into.begin());
                *at += count;
                return count;
            },
            [at] { *at = 0; }};
}

// An empty payload with room for the content as it is (or a frame no larger) and the tag: encoding
// then grows it in place.
std::vector<std::uint8_t> PayloadRoom(std::uint64_t contentSize) {
    std::vector<std::uint8_t> payload;
    payload.reserve(static_cast<std::size_t>(contentSize) + TagSize);
    return payload;
}

// Appends the content as it is to payload; returns its size.
std::uint64_t ReadContent(ContentReader& content, std::vector<std::uint8_t>& payload) {
    const std::size_t start = payload.size();
    payload.resize(start + static_cast<std::size_t>(content.size));
    const std::size_t count = content.read({payload.data() + start, payload.size() - start});
    payload.resize(start + count);  // fewer if it shrank while being read
    return count;
}

// Appends the content's zstd frame to payload, streamed: the content is read in pieces and the frame
// grows within payload's capacity. Nothing (and payload unspecified) where the frame would take
// more than `room` bytes; else the content's size.
std::optional<std::uint64_t> CompressContent(ContentReader& content, int zstdLevel, std::size_t room,
                                             std::vector<std::uint8_t>& payload) {
    const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
    auto check = [](std::size_t result) {
        if (ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation) {
            throw std::bad_alloc();
        }
        if (ZSTD_isError(result)) {
            throw PackageWriterError(std::string("zstd compression failed: ") + ZSTD_getErrorName(result));
        }
        return result;
    };
    if (!context) {
        throw std::bad_alloc();
    }
    check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, zstdLevel));
    // Sizes the window to the content, and writes its size into the frame as a one-shot call would.
    check(ZSTD_CCtx_setPledgedSrcSize(context.get(), content.size));

    std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(content.size, ReadPieceSize)));
    std::vector<std::uint8_t> frame(ZSTD_CStreamOutSize());
    const std::size_t start = payload.size();
    std::uint64_t total = 0;
    bool last = false;
    while (!last) {
        const std::size_t count = content.read(piece);
        total += count;
        last = count < piece.size() || total == content.size;
        if (last && total != content.size) {
            // It shrank while being read: the size pledged for the frame no longer holds.
            throw PackageWriterError("it changed while being read");
        }
        ZSTD_inBuffer in{piece.data(), count, 0};
        std::size_t pending = 1;
        while (in.pos < in.size || (last && pending != 0)) {
            ZSTD_outBuffer out{frame.data(), frame.size(), 0};
            pending = check(ZSTD_compressStream2(context.get(), &out, &in, last ? ZSTD_e_end : ZSTD_e_continue));
            if (payload.size() - start + out.pos > room) {
                return std::nullopt;
            }
            payload.insert(payload.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(out.pos));
        }
    }
    return total;
}

// EncodeEntry once the content is compressed, if the method says so: payload holds those bytes and
// decodedSize the size of the content they came from.
EncodedEntry EncodePayload(const Digest32& key, std::vector<std::uint8_t> payload, std::uint64_t decodedSize,
                           std::uint8_t method, const Botan::secure_vector<std::uint8_t>& secret) {
    EncodedEntry encoded;
    PackageEntry& entry = encoded.entry;
    entry.key = key;
    entry.method = method;
    entry.decodedSize = decodedSize;
    encoded.payload = std::move(payload);
    if (IsEncryptedMethod(method)) {
        const std::vector<std::uint8_t> salt = RandomBytes(SaltSize);
        const std::vector<std::uint8_t> nonce = RandomBytes(NonceSize);
        std::copy(salt.begin(), salt.end(), entry.salt.begin());
        std::copy(nonce.begin(), nonce.end(), entry.nonce.begin());
        EncryptBuffer(encoded.payload, DeriveEntryKeyFrom(secret, salt), nonce);
    }
    entry.storedSize = encoded.payload.size();
    return encoded;
}

// EncodeEntry from content read in pieces.
EncodedEntry EncodeContent(const Digest32& key, ContentReader& content, std::uint8_t method,
                           const Botan::secure_vector<std::uint8_t>& secret, int zstdLevel) {
    if (!IsCompressedMethod(method)) {
        std::vector<std::uint8_t> payload = PayloadRoom(content.size);
        const std::uint64_t size = ReadContent(content, payload);
        return EncodePayload(key, std::move(payload), size, method, secret);
    }
    const std::size_t bound = ZSTD_compressBound(static_cast<std::size_t>(content.size));
    std::vector<std::uint8_t> payload = PayloadRoom(bound);
    const std::uint64_t size = CompressContent(content, zstdLevel, bound, payload).value();
    return EncodePayload(key, std::move(payload), size, method, secret);
}

}  // namespace

EncodedEntry EncodeEntry(const Digest32& key, const std::vector<std::uint8_t>& content, std::uint8_t method,
                         const Botan::secure_vector<std::uint8_t>& secret, int zstdLevel) {
    ContentReader reader = ReaderOf(content);
    return EncodeContent(key, reader, method, secret, zstdLevel);
}

EncodedEntry EncodeFile(const Digest32& key, ContentReader& content, const EntryOptions& options,
                        const Botan::secure_vector<std::uint8_t>& secret, int zstdLevel) {
    if (options.storage != Storage::Auto) {
        return EncodeContent(key, content, MethodFor(options.storage, options.preload), secret, zstdLevel);
    }
    // Compressed only when that makes it smaller. The frame grows in the one buffer that the stored
    // form keeps either way; once it would reach the content's size, the content is read again into
    // that buffer and stored as it is.
    std::vector<std::uint8_t> payload = PayloadRoom(content.size);
    if (content.size > 0) {
        if (const auto size = CompressContent(content, zstdLevel, static_cast<std::size_t>(content.size) - 1, payload)) {
            return EncodePayload(key, std::move(payload), *size, MethodFor(Storage::Both, options.preload), secret);
        }
        payload.clear();
        content.rewind();
    }
    const std::uint64_t size = ReadContent(content, payload);
    return EncodePayload(key, std::move(payload), size, MethodFor(Storage::Encrypt, options.preload), secret);
}

std::vector<std::uint8_t> ManifestPlaintext(const std::vector<ManifestRecord>& records) {
    std::vector<std::uint8_t> plain;
    for (const ManifestRecord& record : records) {
        plain.insert(plain.end(), record.key.begin(), record.key.end());
        for (char16_t unit : record.path) {
            plain.push_back(static_cast<std::uint8_t>(unit & 0xFF));
            plain.push_back(static_cast<std::uint8_t>(unit >> 8));
        }
        plain.push_back(0);
        plain.push_back(0);
    }
    return plain;
}

namespace {

// The manifest entry under its key, already computed.
EncodedEntry EncodeManifestAs(const Digest32& manifestKey, const std::vector<ManifestRecord>& records,
                              const Botan::secure_vector<std::uint8_t>& secret) {
    return EncodeEntry(manifestKey, ManifestPlaintext(records), 5, secret);
}

}  // namespace

EncodedEntry EncodeManifest(const std::vector<ManifestRecord>& records,
                            const Botan::secure_vector<std::uint8_t>& secret) {
    return EncodeManifestAs(HashPathKey(ManifestPath), records, secret);
}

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

// The device Windows opens in place of a file of this name, or nothing. Windows 10 and earlier go by
// the part before the first dot, spaces at its end dropped, in any letter case: "nul.txt", "Com1 .log"
// and "CONIN$" are devices there (Windows 11 looks at the whole name only).
std::optional<std::string> DeviceNamed(std::string_view name) {
    std::string_view stem = name.substr(0, name.find('.'));
    while (stem.ends_with(' ')) {
        stem.remove_suffix(1);
    }
    std::string device(stem);
    std::transform(device.begin(), device.end(), device.begin(), [](char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c;
    });
    constexpr std::string_view Devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    // COM and LPT take a digit, or a superscript one, two or three (U+00B9, U+00B2, U+00B3).
    constexpr std::string_view Numbered[] = {"COM", "LPT"};
    constexpr std::string_view Superscripts[] = {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};
    const std::string_view text = device;
    const bool named = std::find(std::begin(Devices), std::end(Devices), text) != std::end(Devices);
    const bool numbered =
        text.size() >= 4 && std::find(std::begin(Numbered), std::end(Numbered), text.substr(0, 3)) != std::end(Numbered) &&
        ((text.size() == 4 && text[3] >= '0' && text[3] <= '9') ||
         std::find(std::begin(Superscripts), std::end(Superscripts), text.substr(3)) != std::end(Superscripts));
    if (named || numbered) {
        return device;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> WhyGameCannotOpen(std::string_view relativePath) {
    // A game at the root of a drive has the shortest folder, "C:\": its absolute paths, which must
    // fit in 259 characters, leave 256 for the path below it.
    constexpr std::size_t LongestRelativePath = MaxPathLength - 1 - 3;
    std::string_view rest = relativePath;
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        const std::string quoted = "'" + std::string(name) + "'";
        if (name.ends_with('.')) {
            return quoted + " ends in a dot, which Windows drops from a path";
        }
        if (name.ends_with(' ')) {
            return quoted + " ends in a space, which Windows drops from a path";
        }
        if (name.find('\\') != std::string_view::npos) {
            return quoted + " holds a backslash, which the game's paths take for a folder separator";
        }
        if (name.find(':') != std::string_view::npos) {
            return quoted + " holds a colon, which the game's paths take for a drive or a stream";
        }
        if (slash == std::string_view::npos) {
            // Only the last name of a path is taken for a device.
            if (const std::optional<std::string> device = DeviceNamed(name)) {
                return quoted + " is a device name: Windows opens the device " + *device + " in its place";
            }
            break;
        }
        rest.remove_prefix(slash + 1);
    }
    if (const std::size_t length = Utf16Length(relativePath); length > LongestRelativePath) {
        return "it is " + std::to_string(length) + " characters long, and no game folder leaves room for more than " +
               std::to_string(LongestRelativePath) + " below it";
    }
    return WhyNoCodePageGives(relativePath);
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

struct InputFile {
    fs::path path;
    std::string relative;  // UTF-8, "/" separators
    Digest32 key;
    bool linked = false;   // reached through a link
};

std::string Shown(std::string_view relative) { return "'" + std::string(relative) + "'"; }

// The UTF-8 of a name found in a folder, or the reason it has none.
std::string NameText(const fs::path& name, const std::string& parent) {
    if (std::optional<std::string> text = Utf8Of(name)) {
        return std::move(*text);
    }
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
        const std::string path = relative + NameText(entry.name, relative);
        switch (entry.kind) {
            case EntryKind::Folder:
                ListFolderFiles(folder / entry.name, path + "/", files);
                continue;
            case EntryKind::LinkToFolder:
                throw PackageWriterError(Shown(path) +
                                         " is a link to a folder: links to folders are not followed (copy the folder in)");
            case EntryKind::LinkToNothing:
                throw PackageWriterError(Shown(path) + " is a link to something that does not exist");
            case EntryKind::File:
            case EntryKind::LinkToFile:
                break;
            default:
                throw PackageWriterError(Shown(path) + " is neither a file nor a folder");
        }
        if (const std::optional<std::string> why = WhyGameCannotOpen(path)) {
            throw PackageWriterError(Shown(path) + " is not a path the game can open: " + *why);
        }
        files.push_back({folder / entry.name, path, HashPathKey(path), entry.kind == EntryKind::LinkToFile});
    }
}

// What stands at a path given on the command line; what cannot be told fails with its reason.
EntryKind KindOfGiven(const fs::path& path, const std::string& what) {
    try {
        return KindOf(path);
    } catch (const SystemError& error) {
        throw PackageWriterError("cannot use " + what + " " + Quoted(path) + ": " + error.what());
    }
}

// A folder given on the command line (what: "input folder", "output folder") must be one.
void RequireFolder(const fs::path& path, const std::string& what) {
    switch (KindOfGiven(path, what)) {
        case EntryKind::Folder:
            return;
        case EntryKind::Missing:
            throw PackageWriterError(what + " " + Quoted(path) + " does not exist");
        default:
            throw PackageWriterError(what + " " + Quoted(path) + " is not a folder");
    }
}

std::vector<InputFile> ListInputFiles(const fs::path& folder, const Digest32& manifestKey) {
    RequireFolder(folder, "input folder");
    std::vector<InputFile> files;
    // Walked from its absolute path, so that the walk never has Windows rewrite a name again.
    ListFolderFiles(fs::absolute(folder), "", files);
    if (files.empty()) {
        throw PackageWriterError("input folder " + Quoted(folder) + " holds no files");
    }
    std::sort(files.begin(), files.end(), [](const InputFile& a, const InputFile& b) { return a.relative < b.relative; });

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

// The folder the output goes into must be there; the output itself must not be a folder.
void CheckOutputFolder(const fs::path& output) {
    const fs::path given = output.parent_path();
    RequireFolder(given.empty() ? fs::path(".") : given, "output folder");
    if (KindOfGiven(output, "output") == EntryKind::Folder) {
        throw PackageWriterError("output " + Quoted(output) + " is a folder: name the package file");
    }
}

// The output must not replace the library (the key comes from it) or an input file, nor land in the
// input folder (the next run would pack it). Compared as files, not as names: through links, other
// spellings and letter case.
void CheckOutputStandsApart(const fs::path& output, const fs::path& library, const fs::path& folder,
                            const std::vector<InputFile>& files) {
    if (SameFile(output, library)) {
        throw PackageWriterError("output " + Quoted(output) +
                                 " is the library file: the package's key comes from it, so it is never overwritten");
    }
    // Only a link can lead out of the input folder to an existing output; a hard link is left alone
    // by the rename that replaces the output.
    for (const InputFile& file : files) {
        if (file.linked && SameFile(file.path, output)) {
            throw PackageWriterError("output " + Quoted(output) + " is the input file " + Shown(file.relative));
        }
    }
    std::error_code error;
    const fs::path absolute = fs::absolute(output).parent_path();
    const fs::path outputFolder = fs::canonical(absolute, error);
    const fs::path outputPath = (error ? absolute.lexically_normal() : outputFolder) / output.filename();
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
            options.warn("pattern '" + rule.pattern + "' (" + option + ") matches no file");
        }
    }
}

// A size for the translator: bytes, or MiB or GiB to a tenth.
std::string SizeText(std::uint64_t size) {
    if (size < (1 << 20)) {
        return std::to_string(size) + " bytes";
    }
    const bool gibibytes = size >= (std::uint64_t{1} << 30);
    const std::uint64_t unit = gibibytes ? std::uint64_t{1} << 30 : 1 << 20;
    const std::uint64_t tenths = (size * 10 + unit / 2) / unit;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + (gibibytes ? " GiB" : " MiB");
}

// What to try when packing a file ran out of memory.
std::string OutOfMemoryFor(const InputFile& file, std::uint64_t size, const EntryOptions& options, int zstdLevel) {
    std::string message = "ran out of memory packing " + Shown(file.relative) + " (" + SizeText(size) + ")";
    if (options.storage == Storage::Store || options.storage == Storage::Encrypt) {
        return message + ": it is held in memory whole; close other programs and try again";
    }
    // A pattern of the file's own path; '?' stands for an '=', which would end the pattern.
    std::string pattern = file.relative;
    std::replace(pattern.begin(), pattern.end(), '=', '?');
    return message + ": besides the file, zstd at level " + std::to_string(zstdLevel) +
           " needs memory of its own; try a lower --level, or store it without compression (--method '" + pattern +
           "=encrypt')";
}

// One input file, read in pieces and encoded; what fails names the file.
EncodedEntry EncodeInput(const InputFile& file, const EntryOptions& options,
                         const Botan::secure_vector<std::uint8_t>& secret, int zstdLevel) {
    const std::string shown = Shown(file.relative);
    try {
        FileReader reader(file.path);
        const std::uint64_t size = reader.Size();
        RefuseTooLarge(size, "input file", shown);
        std::uint64_t left = size;  // a file that grows is read as it was when it was opened
        ContentReader content{size,
                              [&](std::span<std::uint8_t> into) {
                                  const std::size_t count =
                                      reader.Read(into.first(static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), left))));
                                  left -= count;
                                  return count;
                              },
                              [&] {
                                  reader.Rewind();
                                  left = size;
                              }};
        try {
            return EncodeFile(file.key, content, options, secret, zstdLevel);
        } catch (const std::bad_alloc&) {
            throw PackageWriterError(OutOfMemoryFor(file, size, options, zstdLevel));
        } catch (const PackageWriterError& error) {
            throw PackageWriterError(shown + ": " + error.what());
        }
    } catch (const SystemError& error) {
        throw PackageWriterError("cannot read input file " + shown + ": " + error.what());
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
    if (options.zstdLevel < 1 || options.zstdLevel > ZSTD_maxCLevel()) {
        throw PackageWriterError("zstd level must be between 1 and " + std::to_string(ZSTD_maxCLevel()));
    }
    const Botan::secure_vector<std::uint8_t> secret = HashBytes(ReadLibraryDll(library));
    const Digest32 manifestKey = HashPathKey(ManifestPath);
    CheckOutputFolder(output);
    const std::vector<InputFile> files = ListInputFiles(folder, manifestKey);
    CheckOutputStandsApart(output, library, folder, files);
    WarnOfUnmatchedRules(options, files);

    PackageLayout layout = NewPackageLayout();
    layout.entries.reserve(files.size() + 1);
    // The index size is known from the count alone (every file and the manifest): payloads go after
    // a placeholder for the prefix, one file in memory at a time, and the prefix is written last.
    const std::uint64_t prefixSize = PrefixSizeFor(files.size() + 1);
    std::uint64_t dataSize = 0;
    Writing(output, [&] {
        TemporaryFile temporary(output);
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
        for (const InputFile& file : files) {
            place(EncodeInput(file, ResolveEntryOptions(options, file.relative), secret, options.zstdLevel),
                  file.relative);
            manifest.push_back({file.key, Utf16Of(file.relative)});
        }
        place(EncodeManifestAs(manifestKey, manifest, secret), ManifestPath);

        temporary.Rewind();
        temporary.Write(PackagePrefix(layout, secret));
        temporary.Commit();
    });
    return WriteSummary{files.size(), prefixSize + dataSize};
}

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
    const fs::path absolute = fs::absolute(package);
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

    out << "key                                                              method     stored    decoded  path\n";
    std::size_t failures = 0;
    std::size_t tooLarge = 0;
    for (const auto& [key, record] : PackageIndex) {
        const PackageEntry& entry = record.entry;
        out << Botan::hex_encode(key.data(), key.size(), false) << ' ' << std::setw(6) << unsigned{entry.method}
            << ' ' << std::setw(10) << entry.storedSize << ' ' << std::setw(10) << entry.decodedSize << "  ";
        const auto path = ManifestKeyToPath.find(key);
        if (path != ManifestKeyToPath.end()) {
            // Manifest paths hold UTF-16 units, one per wchar_t on every platform.
            std::u16string units(path->second.size(), u'\0');
            std::transform(path->second.begin(), path->second.end(), units.begin(),
                           [](wchar_t unit) { return static_cast<char16_t>(unit & 0xFFFF); });
            out << Utf8OfUnits(units);
        } else {
            out << (key == ManifestKey ? "(manifest)" : "-");
        }
        if (check) {
            const bool decoded = GetPackageEntryData(key) != nullptr;
            {
                // One decoded entry in memory at a time, whatever the package holds.
                std::lock_guard<std::mutex> lock(EntryDataMutex);
                EntryCache.erase(key);
            }
            const std::uint64_t needed = LibraryFetchMemory(entry);
            failures += decoded ? 0 : 1;
            tooLarge += decoded && needed > LibraryFetchLimit ? 1 : 0;
            out << (!decoded ? "  FAILED"
                    : needed > LibraryFetchLimit
                        ? "  TOO LARGE for the library: it needs " + SizeText(needed) + " at once to open it"
                        : "  ok");
        }
        out << '\n';
    }
    const std::optional<std::string> unread = WhyManifestUnread();
    if (unread) {
        out << "the manifest (the package's list of paths) cannot be read: " << *unread << '\n';
    }
    out << PackageIndex.size() << " entries, " << ManifestKeyToPath.size() << " manifest paths";
    if (check) {
        out << ", " << failures << " failed to decode";
        if (tooLarge != 0) {
            out << ", " << tooLarge << " too large for the library (in the game's 32-bit process it holds an entry's "
                << "stored, decrypted and decoded bytes at once, each in one piece, and opens nothing that needs more "
                << "than " << SizeText(LibraryFetchLimit) << "; store large files plain: --method PATTERN=store)";
        }
    }
    out << '\n';
    return check ? failures + tooLarge + (unread ? 1 : 0) : 0;
}
