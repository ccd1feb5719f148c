#include "package_writer.h"

#include "package/entry_data.h"
#include "package/package_reader.h"

#include <botan/cipher_mode.h>
#include <botan/hex.h>
#include <botan/system_rng.h>

#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <map>
#include <utility>

namespace fs = std::filesystem;

namespace {

std::string Quoted(const fs::path& path) {
    const std::u8string text = path.u8string();
    return "'" + std::string(text.begin(), text.end()) + "'";
}

std::vector<std::uint8_t> ToVector(const auto& bytes) { return std::vector<std::uint8_t>(bytes.begin(), bytes.end()); }

std::vector<std::uint8_t> ReadWholeFile(const fs::path& path, const char* what) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) {
        throw PackageWriterError("cannot read " + std::string(what) + " " + Quoted(path) + ": " + error.message());
    }
    if (size >= (std::uintmax_t{1} << 31)) {
        throw PackageWriterError(std::string(what) + " " + Quoted(path) + " is 2 GiB or larger");
    }
    std::ifstream file(path, std::ios::binary);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (!file.is_open() ||
        (size > 0 && !file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))) {
        throw PackageWriterError("cannot read " + std::string(what) + " " + Quoted(path));
    }
    return bytes;
}

// Manifest paths hold UTF-16 units, one per wchar_t on every platform.
std::string Utf16UnitsToUtf8(const std::wstring& units) {
    std::string text;
    auto append = [&text](std::uint32_t c) {
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else if (c < 0x800) {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            text += static_cast<char>(0xE0 | (c >> 12));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | (c >> 18));
            text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    };
    for (std::size_t i = 0; i < units.size(); ++i) {
        const auto unit = static_cast<std::uint32_t>(units[i]) & 0xFFFF;
        const bool high = unit >= 0xD800 && unit < 0xDC00;
        const std::uint32_t next = i + 1 < units.size() ? static_cast<std::uint32_t>(units[i + 1]) & 0xFFFF : 0;
        if (high && next >= 0xDC00 && next < 0xE000) {
            append(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
            ++i;
        } else {
            append(unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit);
        }
    }
    return text;
}

// Seals plaintext under a key: encrypted bytes followed by the tag.
std::vector<std::uint8_t> Sealed(std::vector<std::uint8_t> plain, const Botan::secure_vector<std::uint8_t>& key,
                                 const std::array<std::uint8_t, NonceSize>& nonce) {
    EncryptBuffer(plain, key, ToVector(nonce));
    return plain;
}

}  // namespace

bool MatchesPattern(std::string_view pattern, std::string_view path) {
    // Greedy matching with one backtrack point for the last '*'.
    std::size_t p = 0, s = 0, starP = std::string_view::npos, starS = 0;
    while (s < path.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starS = s;
        } else if (p < pattern.size() && (pattern[p] == '?' || LowerAscii(pattern[p]) == LowerAscii(path[s]))) {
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

Botan::secure_vector<std::uint8_t> MasterSecretOf(const fs::path& library) {
    try {
        return HashFileContents(library.wstring());
    } catch (const std::length_error&) {
        throw PackageWriterError("library file " + Quoted(library) + " is 2 GiB or larger");
    } catch (const std::exception&) {
        throw PackageWriterError("cannot read library file " + Quoted(library));
    }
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
    Botan::secure_vector<std::uint8_t> working(data.begin(), data.end());
    mode->finish(working, 0);
    data.assign(working.begin(), working.end());
}

namespace {

std::vector<std::uint8_t> CompressBytes(const std::vector<std::uint8_t>& content, int zstdLevel) {
    std::vector<std::uint8_t> compressed(ZSTD_compressBound(content.size()));
    const std::size_t size =
        ZSTD_compress(compressed.data(), compressed.size(), content.data(), content.size(), zstdLevel);
    if (ZSTD_isError(size)) {
        throw PackageWriterError(std::string("zstd compression failed: ") + ZSTD_getErrorName(size));
    }
    compressed.resize(size);
    return compressed;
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

}  // namespace

EncodedEntry EncodeEntry(const Digest32& key, const std::vector<std::uint8_t>& content, std::uint8_t method,
                         const Botan::secure_vector<std::uint8_t>& secret, int zstdLevel) {
    return EncodePayload(key, IsCompressedMethod(method) ? CompressBytes(content, zstdLevel) : content,
                         content.size(), method, secret);
}

EncodedEntry EncodeFile(const Digest32& key, const std::vector<std::uint8_t>& content, const EntryOptions& options,
                        const Botan::secure_vector<std::uint8_t>& secret, int zstdLevel) {
    if (options.storage != Storage::Auto) {
        return EncodeEntry(key, content, MethodFor(options.storage, options.preload), secret, zstdLevel);
    }
    // Compressed only when that makes it smaller; either way the content is compressed just once.
    std::vector<std::uint8_t> compressed = CompressBytes(content, zstdLevel);
    if (compressed.size() < content.size()) {
        return EncodePayload(key, std::move(compressed), content.size(), MethodFor(Storage::Both, options.preload),
                             secret);
    }
    return EncodePayload(key, content, content.size(), MethodFor(Storage::Encrypt, options.preload), secret);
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

std::vector<std::uint8_t> IndexPlaintext(const PackageLayout& layout) {
    if (layout.indexPlaintext) {
        return *layout.indexPlaintext;
    }
    std::vector<std::uint8_t> plain(IndexPrefixSize + layout.entries.size() * EntryRecordSize);
    StoreLE32(plain.data(), layout.entryCount.value_or(static_cast<std::uint32_t>(layout.entries.size())));
    for (std::size_t i = 0; i < layout.entries.size(); ++i) {
        StorePackageEntry(layout.entries[i], &plain[IndexPrefixSize + i * EntryRecordSize]);
    }
    plain.insert(plain.end(), layout.indexTrailer.begin(), layout.indexTrailer.end());
    return plain;
}

namespace {

// Header nonce, sealed header and a sealed index of so many records followed by trailerSize bytes.
std::uint64_t PrefixSizeFor(std::size_t entryCount, std::size_t trailerSize) {
    return IndexFileOffset + IndexPrefixSize + std::uint64_t{entryCount} * EntryRecordSize + trailerSize + TagSize;
}

}  // namespace

std::uint64_t PackagePrefixSize(const PackageLayout& layout) {
    if (layout.indexPlaintext) {
        return IndexFileOffset + layout.indexPlaintext->size() + TagSize;
    }
    return PrefixSizeFor(layout.entries.size(), layout.indexTrailer.size());
}

std::vector<std::uint8_t> HeaderPlaintext(const PackageLayout& layout) {
    std::vector<std::uint8_t> header(HeaderPlainSize);
    const auto sealedIndexSize = static_cast<std::uint32_t>(PackagePrefixSize(layout) - IndexFileOffset);
    StoreLE32(&header[HeaderMagicAt], layout.magic);
    std::copy(layout.indexNonce.begin(), layout.indexNonce.end(), header.begin() + HeaderIndexNonceAt);
    StoreLE32(&header[HeaderIndexSizeAt], layout.indexSize.value_or(sealedIndexSize));
    StoreLE64(&header[HeaderDataOffsetAt], layout.dataOffset.value_or(PackagePrefixSize(layout)));
    return header;
}

std::vector<std::uint8_t> PackagePrefix(const PackageLayout& layout, const Botan::secure_vector<std::uint8_t>& secret) {
    std::vector<std::uint8_t> prefix(layout.headerNonce.begin(), layout.headerNonce.end());
    const std::vector<std::uint8_t> header = Sealed(HeaderPlaintext(layout), secret, layout.headerNonce);
    const std::vector<std::uint8_t> index = Sealed(IndexPlaintext(layout), secret, layout.indexNonce);
    prefix.insert(prefix.end(), header.begin(), header.end());
    prefix.insert(prefix.end(), index.begin(), index.end());
    return prefix;
}

std::vector<std::uint8_t> PackageBytes(const PackageLayout& layout, const Botan::secure_vector<std::uint8_t>& secret) {
    std::vector<std::uint8_t> file = PackagePrefix(layout, secret);
    const std::uint64_t dataOffset = layout.dataOffset.value_or(file.size());
    const auto dataEnd = static_cast<std::size_t>(dataOffset + layout.data.size());
    if (dataEnd > file.size()) {
        file.resize(dataEnd);
    }
    std::copy(layout.data.begin(), layout.data.end(), file.begin() + static_cast<std::ptrdiff_t>(dataOffset));
    return file;
}

namespace {

// A temporary file beside the target, renamed over it by Commit and removed otherwise.
class TemporaryOutput {
public:
    explicit TemporaryOutput(const fs::path& target)
        : target_(target), path_(target) {
        path_ += "." + Botan::hex_encode(RandomBytes(4)) + ".tmp";
        stream_.open(path_, std::ios::binary | std::ios::trunc);
        if (!stream_.is_open()) {
            throw PackageWriterError("cannot write " + Quoted(target));
        }
    }
    TemporaryOutput(const TemporaryOutput&) = delete;
    TemporaryOutput& operator=(const TemporaryOutput&) = delete;
    ~TemporaryOutput() {
        if (stream_.is_open()) {
            stream_.close();
        }
        if (!committed_) {
            std::error_code ignored;
            fs::remove(path_, ignored);
        }
    }

    std::ofstream& stream() { return stream_; }

    void Commit() {
        stream_.close();
        if (!stream_) {
            throw PackageWriterError("cannot write " + Quoted(target_));
        }
        std::error_code error;
        fs::rename(path_, target_, error);
        if (error) {
            throw PackageWriterError("cannot write " + Quoted(target_) + ": " + error.message());
        }
        committed_ = true;
    }

private:
    fs::path target_;
    fs::path path_;
    std::ofstream stream_;
    bool committed_ = false;
};

void WriteBytes(std::ofstream& stream, const std::vector<std::uint8_t>& bytes, const fs::path& target) {
    stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!stream) {
        throw PackageWriterError("cannot write " + Quoted(target));
    }
}

struct InputFile {
    fs::path path;
    std::string relative;  // UTF-8, "/" separators
    Digest32 key;
};

std::vector<InputFile> ListInputFiles(const fs::path& folder, const Digest32& manifestKey) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        throw PackageWriterError("input " + Quoted(folder) + " is not a readable folder");
    }
    std::vector<InputFile> files;
    fs::recursive_directory_iterator walk(folder, error), end;
    for (; !error && walk != end; walk.increment(error)) {
        if (!walk->is_regular_file(error)) {
            continue;
        }
        const std::u8string relative = walk->path().lexically_relative(folder).generic_u8string();
        InputFile file{walk->path(), std::string(relative.begin(), relative.end()), {}};
        file.key = HashPathKey(file.relative);
        files.push_back(std::move(file));
    }
    if (error) {
        throw PackageWriterError("cannot list " + Quoted(folder) + ": " + error.message());
    }
    std::sort(files.begin(), files.end(), [](const InputFile& a, const InputFile& b) { return a.relative < b.relative; });

    std::map<Digest32, const InputFile*> byKey;
    for (const InputFile& file : files) {
        if (file.key == manifestKey) {
            throw PackageWriterError("input file '" + file.relative + "' would take the manifest's place");
        }
        if (auto [other, added] = byKey.emplace(file.key, &file); !added) {
            throw PackageWriterError("input files '" + other->second->relative + "' and '" + file.relative +
                                     "' differ only in letter case: they would share one entry");
        }
    }
    return files;
}

}  // namespace

void WriteFileAtomically(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    TemporaryOutput output(path);
    WriteBytes(output.stream(), bytes, path);
    output.Commit();
}

WriteSummary WritePackage(const fs::path& library, const fs::path& folder, const fs::path& output,
                          const WriterOptions& options) {
    if (options.zstdLevel < 1 || options.zstdLevel > ZSTD_maxCLevel()) {
        throw PackageWriterError("zstd level must be between 1 and " + std::to_string(ZSTD_maxCLevel()));
    }
    const Botan::secure_vector<std::uint8_t> secret = MasterSecretOf(library);
    const Digest32 manifestKey = HashPathKey(ManifestPath);
    const std::vector<InputFile> files = ListInputFiles(folder, manifestKey);

    PackageLayout layout = NewPackageLayout();
    layout.entries.reserve(files.size() + 1);
    // The index size is known from the count alone (every file and the manifest): payloads go after
    // a placeholder for the prefix, one file in memory at a time, and the prefix is written last.
    const std::uint64_t prefixSize = PrefixSizeFor(files.size() + 1, 0);

    TemporaryOutput temporary(output);
    WriteBytes(temporary.stream(), std::vector<std::uint8_t>(static_cast<std::size_t>(prefixSize)), output);
    std::uint64_t dataSize = 0;
    auto place = [&](EncodedEntry encoded, const std::string& name) {
        if (encoded.payload.size() > MaxBufferSize) {
            throw PackageWriterError("'" + name + "' is too large once encoded (2 GiB or more)");
        }
        encoded.entry.offset = dataSize;
        WriteBytes(temporary.stream(), encoded.payload, output);
        dataSize += encoded.payload.size();
        layout.entries.push_back(encoded.entry);
    };

    std::vector<ManifestRecord> manifest;
    for (const InputFile& file : files) {
        const EntryOptions entryOptions = ResolveEntryOptions(options, file.relative);
        EncodedEntry encoded;
        try {
            encoded = EncodeFile(file.key, ReadWholeFile(file.path, "input file"), entryOptions, secret,
                                 options.zstdLevel);
        } catch (const PackageWriterError& error) {
            throw PackageWriterError("'" + file.relative + "': " + error.what());
        }
        place(std::move(encoded), file.relative);
        manifest.push_back({file.key, file.path.lexically_relative(folder).generic_u16string()});
    }
    place(EncodeManifestAs(manifestKey, manifest, secret), ManifestPath);

    temporary.stream().seekp(0);
    WriteBytes(temporary.stream(), PackagePrefix(layout, secret), output);
    temporary.Commit();
    return WriteSummary{files.size(), prefixSize + dataSize};
}

std::size_t ListPackage(const fs::path& library, const fs::path& package, bool check, std::ostream& out) {
    // The reader loads the names in PackageNames from a game folder: point it at this one file.
    const fs::path absolute = fs::absolute(package);
    std::wstring folder = absolute.parent_path().wstring();
    while (folder.size() > 1 && (folder.back() == L'/' || folder.back() == L'\\')) {
        folder.pop_back();
    }
    const std::vector<std::wstring> savedNames = PackageNames;
    PackageNames = {absolute.filename().wstring()};
    struct Restore {
        const std::vector<std::wstring>& names;
        ~Restore() {
            ShutdownPackageReader(nullptr);
            PackageNames = names;
        }
    } restore{savedNames};

    LoadPackagesFrom(library.wstring(), folder);
    if (MasterSecret.empty()) {
        MasterSecretOf(library);  // throws the message that says why the library could not be read
    }
    if (PackageStreams.empty()) {
        throw PackageWriterError("cannot read package " + Quoted(package) +
                                 ": missing, damaged, or made for another library file");
    }

    out << "key                                                              method     stored    decoded  path\n";
    std::size_t failures = 0;
    for (const auto& [key, record] : PackageIndex) {
        const PackageEntry& entry = record.entry;
        out << Botan::hex_encode(key.data(), key.size(), false) << ' ' << std::setw(6) << unsigned{entry.method}
            << ' ' << std::setw(10) << entry.storedSize << ' ' << std::setw(10) << entry.decodedSize << "  ";
        const auto path = ManifestKeyToPath.find(key);
        if (path != ManifestKeyToPath.end()) {
            out << Utf16UnitsToUtf8(path->second);
        } else {
            out << (key == ManifestKey ? "(manifest)" : "-");
        }
        if (check) {
            const bool decoded = GetPackageEntryData(key) != nullptr;
            failures += decoded ? 0 : 1;
            out << (decoded ? "  ok" : "  FAILED");
        }
        out << '\n';
    }
    out << PackageIndex.size() << " entries, " << ManifestKeyToPath.size() << " manifest paths";
    if (check) {
        out << ", " << failures << " failed to decode";
    }
    out << '\n';
    return failures;
}
