#pragma once
// The decoded contents of packaged files, fetched once and kept until unload.
#include "package/digest32.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

// Decoded bytes by key; successful fetches only, never replaced, emptied at shutdown.
extern std::map<Digest32, std::shared_ptr<std::vector<std::uint8_t>>> EntryCache;
// Held across every fetch: cache, package stream reads, decryption and decompression.
extern std::mutex EntryDataMutex;

// The decoded bytes of the entry with this key, shared with EntryCache; null when the key is not
// packaged or its bytes cannot be read, decrypted or decompressed (a failure is not cached). The
// caller must not change the bytes. Never throws.
std::shared_ptr<std::vector<std::uint8_t>> GetPackageEntryData(const Digest32& key);
