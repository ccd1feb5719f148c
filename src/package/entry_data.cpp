#include "package/entry_data.h"

#include "package/crypto.h"
#include "package/package_reader.h"
#include "runtime/init_order.h"

#include <zstd.h>

VORNIDE_INIT(PlaceEntryCache) std::map<Digest32, std::shared_ptr<std::vector<std::uint8_t>>> EntryCache;
std::mutex EntryDataMutex;

namespace {

// The stored bytes of an entry: the preloaded copy, or a read from its package.
bool FetchStoredBytes(const Digest32& key, const PackageIndexRecord& record, std::vector<std::uint8_t>& stored) {
    if (auto preloaded = PreloadedEntries.find(key); preloaded != PreloadedEntries.end()) {
        stored = preloaded->second;
        return true;
    }
    if (record.packageNumber >= PackageStreams.size()) {
        return false;
    }
    PackageStream& package = PackageStreams[record.packageNumber];
    if (!package.stream.is_open()) {
        return false;
    }
    return ReadPackageBytes(package.stream, package.dataOffset + record.entry.offset, record.entry.storedSize,
                            stored);
}

std::shared_ptr<std::vector<std::uint8_t>> DecodeEntry(const Digest32& key, const PackageIndexRecord& record) {
    const PackageEntry& entry = record.entry;
    const bool encrypted = IsEncryptedMethod(entry.method);
    const bool compressed = IsCompressedMethod(entry.method);
    if (entry.storedSize > MaxBufferSize || (compressed && entry.decodedSize > MaxBufferSize)) {
        return nullptr;
    }
    std::vector<std::uint8_t> stored;
    if (!FetchStoredBytes(key, record, stored)) {
        return nullptr;
    }
    if (stored.empty() && entry.decodedSize != 0) {
        return nullptr;
    }
    if (encrypted) {
        const std::vector<std::uint8_t> salt(entry.salt.begin(), entry.salt.end());
        const std::vector<std::uint8_t> nonce(entry.nonce.begin(), entry.nonce.end());
        bool decrypted = false;
        {
            const auto entryKey = DeriveEntryKey(salt);
            decrypted = DecryptBuffer(stored, entryKey, nonce);
        }
        if (!decrypted) {
            return nullptr;
        }
    }
    auto result = std::make_shared<std::vector<std::uint8_t>>();
    if (compressed) {
        const auto capacity = static_cast<std::size_t>(entry.decodedSize);
        result->resize(capacity);
        const std::size_t produced = ZSTD_decompress(result->data(), capacity, stored.data(), stored.size());
        if (ZSTD_isError(produced) || static_cast<std::uint64_t>(produced) != entry.decodedSize) {
            return nullptr;
        }
    } else {
        *result = std::move(stored);
    }
    return result;
}

}  // namespace

std::shared_ptr<std::vector<std::uint8_t>> GetPackageEntryData(const Digest32& key) {
    try {
        std::lock_guard<std::mutex> lock(EntryDataMutex);
        if (auto cached = EntryCache.find(key); cached != EntryCache.end()) {
            return cached->second;
        }
        const auto record = PackageIndex.find(key);
        if (record == PackageIndex.end()) {
            return nullptr;
        }
        auto data = DecodeEntry(key, record->second);
        if (data) {
            EntryCache.emplace(key, data);
        }
        return data;
    } catch (...) {
        return nullptr;
    }
}
