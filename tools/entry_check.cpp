#include "entry_check.h"

#include "package/crypto.h"

#include <botan/cipher_mode.h>
#include <botan/exceptn.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <new>
#include <span>
#include <vector>

namespace {

// Small enough for a 32-bit process whatever it already holds.
constexpr std::size_t CheckPieceSize = 1 << 20;

// Counts the bytes of zstd frames fed in pieces, as ZSTD_decompress into a buffer of exactly the
// decoded size would take them, without keeping what they decode to.
class FrameCount {
public:
    explicit FrameCount(std::uint64_t decodedSize)
        : context_(ZSTD_createDCtx(), ZSTD_freeDCtx), expected_(decodedSize), out_(ZSTD_DStreamOutSize()) {
        // One-shot decoding knows no window limit; nor may the check.
        const ZSTD_bounds window = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
        if (!context_ || ZSTD_isError(ZSTD_DCtx_setParameter(context_.get(), ZSTD_d_windowLogMax, window.upperBound))) {
            throw std::bad_alloc();
        }
    }

    // Nothing, or why the frames do not decode to exactly the decoded size (or to what their
    // checksums say).
    std::optional<std::string> Feed(std::span<const std::uint8_t> bytes) {
        fed_ = true;
        ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
        while (in.pos < in.size) {
            ReadHeader(bytes);
            ZSTD_outBuffer out{out_.data(), out_.size(), 0};
            const std::size_t result = ZSTD_decompressStream(context_.get(), &out, &in);
            if (ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation) {
                throw std::bad_alloc();
            }
            if (ZSTD_isError(result)) {
                return std::string("its zstd data does not decode: ") + ZSTD_getErrorName(result);
            }
            produced_ += out.pos;
            ended_ = result == 0;
            if (ended_) {
                // The next frame, if any, begins here.
                frameStart_ = before_ + in.pos;
                header_.clear();
                headerRead_ = false;
            }
            if (produced_ > expected_) {
                return TooMuch();
            }
        }
        before_ += bytes.size();
        return std::nullopt;
    }

    // Whether some frame carries no checksum of what it decodes to.
    bool Unchecksummed() const { return unchecksummed_; }

    std::optional<std::string> End() const {
        if (!ended_ && fed_) {
            return "its zstd data is cut short";
        }
        if (produced_ != expected_) {
            return "it decodes to " + std::to_string(produced_) + " bytes, not the " + std::to_string(expected_) +
                   " its index gives";
        }
        return std::nullopt;
    }

private:
    std::string TooMuch() const {
        return "it decodes to more than the " + std::to_string(expected_) + " bytes its index gives";
    }

    // Takes what `bytes` (the piece being fed) hold of the current frame's header, which may span two
    // pieces, and once it is whole notes whether the frame has a checksum. Only peeks: zstd reads the
    // same bytes.
    void ReadHeader(std::span<const std::uint8_t> bytes) {
        const std::uint64_t next = frameStart_ + header_.size();
        if (headerRead_ || next < before_ || next >= before_ + bytes.size()) {
            return;
        }
        const auto at = static_cast<std::size_t>(next - before_);
        const std::size_t count = std::min(bytes.size() - at, ZSTD_FRAMEHEADERSIZE_MAX - header_.size());
        header_.insert(header_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + count));
        ZSTD_frameHeader header{};
        const std::size_t result = ZSTD_getFrameHeader(&header, header_.data(), header_.size());
        if (result == 0 || ZSTD_isError(result)) {
            // A frame that is not zstd's is zstd's to refuse; a skippable one decodes to nothing.
            headerRead_ = true;
            unchecksummed_ |= result == 0 && header.frameType == ZSTD_frame && header.checksumFlag == 0;
        }
    }

    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context_;
    std::uint64_t expected_;
    std::uint64_t produced_ = 0;
    bool ended_ = false;
    bool fed_ = false;
    std::vector<std::uint8_t> out_;
    std::uint64_t before_ = 0;      // bytes fed before the current piece
    std::uint64_t frameStart_ = 0;  // where the current frame begins
    std::vector<std::uint8_t> header_;
    bool headerRead_ = false;
    bool unchecksummed_ = false;
};

// Whether the package holds `size` bytes at `position`, told as the library tells it before it reads.
bool Holds(std::ifstream& stream, std::uint64_t position, std::uint64_t size) {
    stream.clear();
    stream.seekg(0, std::ios::end);
    const std::streamoff end = stream.tellg();
    stream.clear();
    const auto length = static_cast<std::uint64_t>(std::max<std::streamoff>(end, 0));
    return end >= 0 && position <= length && size <= length - position;
}

// Why the library would find the entry's bytes damaged, or nothing; notes in `unchecksummed` whether
// its zstd frames, if any, lack a checksum.
std::optional<std::string> WhyDamaged(const PackageIndexRecord& record, bool& unchecksummed) {
    const PackageEntry& entry = record.entry;
    if (record.packageNumber >= PackageStreams.size()) {
        return "its package is not open";
    }
    PackageStream& package = PackageStreams[record.packageNumber];
    const std::uint64_t start = package.dataOffset + entry.offset;
    std::vector<std::uint8_t> piece;
    // The package must hold the whole payload, as the library reads it in one piece.
    if (entry.storedSize != 0 && !Holds(package.stream, start, entry.storedSize)) {
        return "the package ends before its stored bytes do";
    }
    if (entry.storedSize == 0 && entry.decodedSize != 0) {
        return "it holds no stored bytes for a file of " + std::to_string(entry.decodedSize);
    }
    const bool encrypted = IsEncryptedMethod(entry.method);
    const bool compressed = IsCompressedMethod(entry.method);
    if (!encrypted && !compressed) {
        return std::nullopt;  // served as it is stored
    }
    std::unique_ptr<Botan::Cipher_Mode> cipher;
    if (encrypted) {
        if (entry.storedSize < TagSize) {
            return "it is shorter than an authentication tag";
        }
        cipher = Botan::Cipher_Mode::create_or_throw(RebuildConstant(CipherModeName.data(), CipherModeNameLength),
                                                     Botan::Cipher_Dir::Decryption, "");
        cipher->set_key(DeriveEntryKey({entry.salt.begin(), entry.salt.end()}));
        cipher->start(std::vector<std::uint8_t>(entry.nonce.begin(), entry.nonce.end()));
    }
    std::optional<FrameCount> frames;
    if (compressed) {
        frames.emplace(entry.decodedSize);
    }
    // Decrypted in pieces, the tag kept for the last one; each piece then goes to zstd. What zstd finds
    // wrong in bytes that do not authenticate is told as the failed authentication.
    std::optional<std::string> undecoded;
    std::uint64_t done = 0;
    while (done < entry.storedSize) {
        const std::uint64_t left = entry.storedSize - done;
        const bool final = encrypted && left <= CheckPieceSize + TagSize;
        const auto count = static_cast<std::size_t>(final ? left : std::min<std::uint64_t>(left, CheckPieceSize));
        if (!ReadPackageBytes(package.stream, start + done, count, piece)) {
            return "its stored bytes cannot be read";
        }
        done += count;
        if (final) {
            try {
                cipher->finish(piece);
            } catch (const Botan::Invalid_Authentication_Tag&) {
                return "its stored bytes do not authenticate: they were changed after it was written";
            }
        } else if (encrypted) {
            cipher->process(piece.data(), piece.size());
        }
        if (frames && !undecoded && !piece.empty()) {
            undecoded = frames->Feed(piece);
        }
    }
    if (undecoded || !frames) {
        return undecoded;
    }
    unchecksummed = frames->Unchecksummed();
    return frames->End();
}

}  // namespace

EntryCheck CheckEntryBytes(const PackageIndexRecord& record) {
    const PackageEntry& entry = record.entry;
    bool unchecksummed = false;
    EntryCheck check{WhyDamaged(record, unchecksummed), std::nullopt};
    if (check.damage || IsEncryptedMethod(entry.method) || entry.storedSize == 0) {
        return check;  // authenticated, or nothing there to change
    }
    if (!IsCompressedMethod(entry.method)) {
        check.uncheckable = "stored plain, with nothing in the package to tell whether its bytes were changed";
    } else if (unchecksummed) {
        check.uncheckable = "compressed without zstd's checksum (by an older vornide-pack), so changed bytes that "
                            "still decode go unseen; pack it again";
    }
    return check;
}
