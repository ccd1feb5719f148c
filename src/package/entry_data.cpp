/*
 * Turns a package entry's key into its decoded bytes and caches them. GetPackageEntryData holds
 * EntryDataMutex through the whole lookup and decode. On a cache miss it calls DecodeEntry, which
 * takes the stored bytes from the preloaded map or from the package. DecodeEntry decrypts them
 * when the entry's method is encrypted and decompresses them with zstd when it is compressed.
 * Failed decodes are not cached, so a later call tries again.
 */
#include "package/entry_data.h"

#include "package/crypto.h"
#include "package/package_reader.h"
#include "runtime/base/init_order.h"

#include <zstd.h>

VORNIDE_INIT(PlaceEntryCache) std::map<Digest32, std::shared_ptr<std::vector<std::uint8_t>>> EntryCache;
std::mutex EntryDataMutex;

namespace {

// The stored bytes of an entry: the preloaded copy (left in place), or a read from its package into
// `read`. Null when they cannot be had.
const std::vector<std::uint8_t>* StoredBytes(const Digest32& key, const PackageIndexRecord& record,
                                             std::vector<std::uint8_t>& read) {
    // A preloaded copy is returned by pointer and stays in the map.
    if (auto preloaded = PreloadedEntries.find(key); preloaded != PreloadedEntries.end()) {
        return &preloaded->second;
    }
    return ReadStoredBytes(record, read) ? &read : nullptr;
}

std::shared_ptr<std::vector<std::uint8_t>> DecodeEntry(const Digest32& key, const PackageIndexRecord& record) {
    const PackageEntry& entry = record.entry;
    const bool encrypted = IsEncryptedMethod(entry.method);
    const bool compressed = IsCompressedMethod(entry.method);
    // Both limits are checked before anything is read; decodedSize sets the output size only for
    // compressed entries.
    if (entry.storedSize > MaxBufferSize || (compressed && entry.decodedSize > MaxBufferSize)) {
        return nullptr;
    }
    std::vector<std::uint8_t> read;
    const std::vector<std::uint8_t>* stored = StoredBytes(key, record, read);
    // Empty stored bytes pass only for an entry whose decoded size is zero.
    if (stored == nullptr || (stored->empty() && entry.decodedSize != 0)) {
        return nullptr;
    }

    // Decrypted bytes stay in secure storage, scrubbed when this call ends.
    Botan::secure_vector<std::uint8_t> decrypted;
    std::span<const std::uint8_t> plain(*stored);
    if (encrypted) {
        const std::vector<std::uint8_t> salt(entry.salt.begin(), entry.salt.end());
        const std::vector<std::uint8_t> nonce(entry.nonce.begin(), entry.nonce.end());
        bool ok = false;
        {
            // The block limits the derived key's lifetime to the decryption.
            const auto entryKey = DeriveEntryKey(salt);
            ok = DecryptToSecure(*stored, entryKey, nonce, decrypted);
        }
        if (!ok) {
            return nullptr;
        }
        // From here plain views the decrypted bytes, which live until the function returns.
        plain = decrypted;
    }

    auto result = std::make_shared<std::vector<std::uint8_t>>();
    if (compressed) {
        const auto capacity = static_cast<std::size_t>(entry.decodedSize);
        result->resize(capacity);
        // The buffer holds exactly decodedSize bytes: output that would be longer fails inside
        // zstd, and shorter output fails the equality test.
        const std::size_t produced = ZSTD_decompress(result->data(), capacity, plain.data(), plain.size());
        if (ZSTD_isError(produced) || static_cast<std::uint64_t>(produced) != entry.decodedSize) {
            return nullptr;
        }
    } else if (!encrypted && stored == &read) {
        *result = std::move(read);
    } else {
        result->assign(plain.begin(), plain.end());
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
        // A null result is not cached.
        if (data) {
            EntryCache.emplace(key, data);
        }
        return data;
    } catch (...) {
        return nullptr;
    }
}
