#include "package/package_reader.h"

#include "package/crypto.h"
#include "package/entry_data.h"
#include "package/wide_path.h"
#include "runtime/base/init_order.h"

#include <botan/mem_ops.h>

#include <algorithm>
#include <cstring>
#include <utility>

VORNIDE_INIT(PlacePackageNames) std::vector<std::wstring> PackageNames{L"Quillmere_cn.bin"};
VORNIDE_INIT(PlacePackageStreams) std::vector<PackageStream> PackageStreams;
VORNIDE_INIT(PlacePackageIndex) std::map<Digest32, PackageIndexRecord> PackageIndex;
VORNIDE_INIT(PlacePreloadedEntries) std::map<Digest32, std::vector<std::uint8_t>> PreloadedEntries;
VORNIDE_INIT(PlaceManifestKeyToPath) std::map<Digest32, std::wstring> ManifestKeyToPath;
VORNIDE_INIT(PlaceManifestPathToKey) std::map<std::wstring, Digest32> ManifestPathToKey;
Digest32 ManifestKey{};
wchar_t GameDirectory[MaxPathLength]{};

bool ReadPackageBytes(std::ifstream& stream, std::uint64_t position, std::uint64_t size,
                      std::vector<std::uint8_t>& buffer) {
    // An earlier short read leaves the stream failed; it must not spoil this one.
    stream.clear();
    if (size == 0) {
        buffer.clear();
        return true;
    }
    if (size > MaxBufferSize) {
        return false;
    }
    // Check the length first, so that a record claiming more than the file holds costs no buffer.
    stream.seekg(0, std::ios::end);
    const std::streamoff end = stream.tellg();
    if (!stream || end < 0) {
        stream.clear();
        return false;
    }
    const auto length = static_cast<std::uint64_t>(end);
    if (position > length || size > length - position) {
        return false;
    }
    buffer.assign(static_cast<std::size_t>(size), 0);
    stream.seekg(static_cast<std::streamoff>(position), std::ios::beg);
    stream.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(size));
    if (!stream || static_cast<std::uint64_t>(stream.gcount()) != size) {
        stream.clear();
        return false;
    }
    return true;
}

bool ReadStoredBytes(PackageStream& package, const PackageEntry& entry, std::vector<std::uint8_t>& out) {
    return ReadPackageBytes(package.stream, package.dataOffset + entry.offset, entry.storedSize, out);
}

bool ReadStoredBytes(const PackageIndexRecord& record, std::vector<std::uint8_t>& out) {
    if (record.packageNumber >= PackageStreams.size()) {
        return false;
    }
    PackageStream& package = PackageStreams[record.packageNumber];
    return package.stream.is_open() && ReadStoredBytes(package, record.entry, out);
}

namespace {

// What one package adds to the globals. It is gathered aside and merged only once the package is
// accepted, so a package dropped part way leaves the globals untouched.
struct StagedPackage {
    std::map<Digest32, PackageIndexRecord> records;
    std::map<Digest32, std::wstring> keyToPath;
    std::map<std::wstring, Digest32> pathToKey;
};

// Calls take(key bytes, first path unit, unit count) for each record of a manifest plaintext: a
// 32-byte key, then UTF-16LE units up to a zero unit. Returns false, having stopped, when the last
// record does not fit whole.
template <typename Take>
bool WalkManifest(const std::vector<std::uint8_t>& plain, Take&& take) {
    const std::size_t length = plain.size();
    std::size_t position = 0;
    while (position < length) {
        if (length - position < Digest32{}.size()) {
            return false;
        }
        const std::size_t pathStart = position + Digest32{}.size();
        std::size_t unitAt = pathStart;
        while (true) {
            if (length - unitAt < 2) {
                return false;
            }
            if (plain[unitAt] == 0 && plain[unitAt + 1] == 0) {
                break;
            }
            unitAt += 2;
        }
        take(&plain[position], pathStart, (unitAt - pathStart) / 2);
        position = unitAt + 2;
    }
    return true;
}

}  // namespace

bool IsWholeManifest(const std::vector<std::uint8_t>& plain) {
    return WalkManifest(plain, [](const std::uint8_t*, std::size_t, std::size_t) {});
}

namespace {

// Takes the records of a manifest into the staged maps. A manifest that does not decrypt, cannot be
// read whole, or whose last record is cut short gives no records; the package is still used.
void ReadManifest(PackageStream& package, const PackageEntry& entry, StagedPackage& staged) {
    std::vector<std::uint8_t> plain;
    if (!ReadStoredBytes(package, entry, plain)) {
        return;
    }
    const std::vector<std::uint8_t> salt(entry.salt.begin(), entry.salt.end());
    const std::vector<std::uint8_t> nonce(entry.nonce.begin(), entry.nonce.end());
    bool decrypted = false;
    {
        const auto key = DeriveEntryKey(salt);
        decrypted = DecryptBuffer(plain, key, nonce);
    }
    if (!decrypted || !IsWholeManifest(plain)) {
        return;
    }
    WalkManifest(plain, [&](const std::uint8_t* keyBytes, std::size_t pathStart, std::size_t units) {
        Digest32 key;
        std::memcpy(key.data(), keyBytes, key.size());
        if (ManifestKeyToPath.contains(key) || staged.keyToPath.contains(key)) {
            return;  // the first record of a key wins
        }
        std::wstring path(units, L'\0');
        for (std::size_t i = 0; i < units; ++i) {
            path[i] = static_cast<wchar_t>(plain[pathStart + 2 * i] | plain[pathStart + 2 * i + 1] << 8);
        }
        staged.keyToPath.emplace(key, path);
        staged.pathToKey.insert_or_assign(std::move(path), key);
    });
}

// The first package finds a map empty and simply takes the staged one; later ones merge into it.
template <typename Map>
void TakeOrMerge(Map& global, Map& staged) {
    if (global.empty()) {
        global.swap(staged);
    } else {
        global.merge(staged);
    }
}

// Merges a staged package into the globals. Moves map nodes only: allocates nothing, cannot fail.
void CommitPackage(StagedPackage& staged) {
    TakeOrMerge(PackageIndex, staged.records);
    TakeOrMerge(ManifestKeyToPath, staged.keyToPath);
    for (auto& [path, key] : staged.pathToKey) {
        if (auto found = ManifestPathToKey.find(path); found != ManifestPathToKey.end()) {
            found->second = key;  // a path takes the key of the last record taken
        }
    }
    TakeOrMerge(ManifestPathToKey, staged.pathToKey);
}

// Reads one package; returns having changed nothing unless it is accepted. May throw (memory): then
// too nothing has changed.
PackageStatus LoadPackage(const std::wstring& name) {
    std::wstring path(GameDirectory);
    path += PathSeparator;
    path += name;
    if (path.size() + 1 > MaxPathLength) {
        return PackageStatus::PathTooLong;
    }
    PackageStream package;
    std::ifstream& stream = package.stream;
    stream.open(PathFromWide(path), std::ios::binary);
    if (!stream.is_open()) {
        return PackageStatus::CannotOpen;
    }

    std::vector<std::uint8_t> prefix;
    if (!ReadPackageBytes(stream, 0, IndexFileOffset, prefix)) {
        return PackageStatus::HeaderRejected;  // shorter than a header
    }
    const std::vector<std::uint8_t> headerNonce(prefix.begin(), prefix.begin() + NonceSize);
    std::vector<std::uint8_t> header(prefix.begin() + NonceSize, prefix.end());
    if (!DecryptBuffer(header, MasterSecret, headerNonce)) {
        return PackageStatus::HeaderRejected;
    }
    if (LoadLE32(&header[HeaderMagicAt]) != PackageMagic) {
        return PackageStatus::WrongMagic;
    }
    const std::uint32_t indexSize = LoadLE32(&header[HeaderIndexSizeAt]);
    package.dataOffset = LoadLE64(&header[HeaderDataOffsetAt]);
    const std::vector<std::uint8_t> indexNonce(header.begin() + HeaderIndexNonceAt,
                                               header.begin() + HeaderIndexNonceAt + NonceSize);

    std::vector<std::uint8_t> index;
    if (!ReadPackageBytes(stream, IndexFileOffset, indexSize, index) ||
        !DecryptBuffer(index, MasterSecret, indexNonce)) {
        return PackageStatus::IndexRejected;
    }
    // An index that claims more records than it holds is not trusted at all.
    if (index.size() < IndexPrefixSize) {
        return PackageStatus::IndexRejected;
    }
    const std::uint32_t entryCount = LoadLE32(index.data());
    if (static_cast<std::uint64_t>(entryCount) * EntryRecordSize > index.size() - IndexPrefixSize) {
        return PackageStatus::IndexRejected;
    }

    const auto packageNumber = static_cast<std::uint32_t>(PackageStreams.size());
    StagedPackage staged;
    for (std::uint32_t i = 0; i < entryCount; ++i) {
        const PackageEntry entry = ParsePackageEntry(&index[IndexPrefixSize + std::size_t{i} * EntryRecordSize]);
        if (!PackageIndex.contains(entry.key)) {
            staged.records.try_emplace(entry.key, PackageIndexRecord{packageNumber, entry});
        }
        if (entry.key == ManifestKey) {
            ReadManifest(package, entry, staged);
        }
    }

    PackageStreams.reserve(PackageStreams.size() + 1);
    // Nothing below can fail: the package is accepted whole.
    CommitPackage(staged);
    PackageStreams.push_back(std::move(package));
    return PackageStatus::Accepted;
}

// Reads the stored bytes of every preloaded entry. An entry that cannot be read here (too large,
// short file, no memory) is simply not preloaded: its fetch then reads it from the package.
void PreloadEntries() {
    for (const auto& [key, record] : PackageIndex) {
        if (!IsPreloadedMethod(record.entry.method) || PreloadedEntries.contains(key)) {
            continue;
        }
        try {
            std::vector<std::uint8_t> stored;
            if (ReadStoredBytes(record, stored)) {
                PreloadedEntries.emplace(key, std::move(stored));
            }
        } catch (...) {
        }
    }
}

}  // namespace

std::vector<PackageStatus> LoadPackagesFrom(const std::wstring& libraryPath, const std::wstring& gameDirectory) {
    std::vector<PackageStatus> statuses;
    try {
        statuses.assign(PackageNames.size(), PackageStatus::NotTried);
    } catch (...) {
        // Out of memory already: the load goes on without saying how it went.
    }
    if (libraryPath.empty()) {
        return statuses;
    }
    try {
        MasterSecret = HashFileContents(libraryPath);
    } catch (...) {
        return statuses;
    }

    // Without a game folder no path could be packaged: open nothing rather than a file elsewhere.
    if (gameDirectory.empty()) {
        return statuses;
    }
    if (gameDirectory.size() >= MaxPathLength) {
        std::fill(statuses.begin(), statuses.end(), PackageStatus::PathTooLong);
        return statuses;
    }
    std::copy(gameDirectory.begin(), gameDirectory.end(), GameDirectory);
    GameDirectory[gameDirectory.size()] = L'\0';

    try {
        ManifestKey = HashPathKey(ManifestPath);
    } catch (...) {
        return statuses;
    }
    for (std::size_t i = 0; i < PackageNames.size(); ++i) {
        PackageStatus status = PackageStatus::Dropped;
        try {
            status = LoadPackage(PackageNames[i]);
        } catch (...) {
            // Dropped: the staged records went with the stack, the stream is closed.
        }
        if (i < statuses.size()) {
            statuses[i] = status;
        }
    }
    PreloadEntries();
    return statuses;
}

void ShutdownPackageReader(void (*emptyVirtualFiles)()) {
    for (PackageStream& package : PackageStreams) {
        if (package.stream.is_open()) {
            package.stream.close();
        }
    }
    PackageStreams.clear();
    PackageIndex.clear();
    if (emptyVirtualFiles != nullptr) {
        emptyVirtualFiles();
    }
    EntryCache.clear();
    PreloadedEntries.clear();
    ManifestKeyToPath.clear();
    ManifestPathToKey.clear();
    // Scrub the secret now rather than when the storage is released at unload.
    Botan::zeroise(MasterSecret);
    MasterSecret.clear();
}
