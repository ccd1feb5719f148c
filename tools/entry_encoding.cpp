#include "entry_encoding.h"

#include "package/crypto.h"

#include <botan/cipher_mode.h>
#include <botan/system_rng.h>

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

int MaxZstdLevel() { return ZSTD_maxCLevel(); }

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
// then grows it in place. Throws BlockUnavailable when that room cannot be had.
std::vector<std::uint8_t> PayloadRoom(std::uint64_t contentSize) {
    std::vector<std::uint8_t> payload;
    const std::uint64_t size = contentSize + TagSize;
    try {
        if (size > payload.max_size()) {
            throw std::length_error("larger than a vector holds");
        }
        payload.reserve(static_cast<std::size_t>(size));
    } catch (const std::exception&) {
        throw BlockUnavailable(size);
    }
    return payload;
}

// Appends the content as it is to payload, read in pieces as it is for compression; returns its size.
// Content that ends early throws ContentChanged.
std::uint64_t ReadContent(ContentReader& content, std::vector<std::uint8_t>& payload) {
    const std::size_t start = payload.size();
    const auto size = static_cast<std::size_t>(content.size);
    payload.resize(start + size);
    std::size_t done = 0;
    while (done < size) {
        const std::size_t count = content.read({payload.data() + start + done, std::min(size - done, ReadPieceSize)});
        if (count == 0) {
            throw ContentChanged(EndedEarly(done, size));
        }
        done += count;
    }
    return done;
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
    // 4 bytes a frame: damage that still decodes is then found, by the library and by --check alike.
    check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1));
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
            throw ContentChanged(EndedEarly(total, content.size));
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

EncodedEntry EncodeManifestAs(const Digest32& manifestKey, const std::vector<ManifestRecord>& records,
                              const Botan::secure_vector<std::uint8_t>& secret) {
    return EncodeEntry(manifestKey, ManifestPlaintext(records), 5, secret);
}

EncodedEntry EncodeManifest(const std::vector<ManifestRecord>& records,
                            const Botan::secure_vector<std::uint8_t>& secret) {
    return EncodeManifestAs(HashPathKey(ManifestPath), records, secret);
}
