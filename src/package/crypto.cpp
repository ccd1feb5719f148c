/*
 * Keeps the algorithm names and the derivation label as complemented bytes built at compile time,
 * and rebuilds each into a std::string just before Botan creates an object by that name.
 * DeriveEntryKey turns an entry's salt and MasterSecret into the entry's key. DecryptToSecure runs
 * the authenticated decryption, and DecryptBuffer wraps it for in-place use. HashBytes,
 * HashFileContents and HashPathKey use the same digest name, each read from its own copy in
 * HashAlgorithmName.
 */
#include "package/crypto.h"

#include "package/package_format.h"
#include "package/wide_path.h"
#include "runtime/base/init_order.h"

#include <botan/cipher_mode.h>
#include <botan/exceptn.h>
#include <botan/hash.h>
#include <botan/kdf.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

VORNIDE_INIT(PlaceMasterSecret) Botan::secure_vector<std::uint8_t> MasterSecret;

namespace {

// Complemented at compile time: the plain texts never reach the object file.
template <std::size_t N>
consteval std::array<std::uint8_t, N> Complemented(const char (&text)[N]) {
    // N counts the string literal's NUL, so each stored array ends in 0xFF.
    std::array<std::uint8_t, N> stored{};
    for (std::size_t i = 0; i < N; ++i) {
        // Each byte is stored inverted: 'A' (0x41) becomes 0xBE.
        stored[i] = static_cast<std::uint8_t>(~static_cast<std::uint8_t>(text[i]));
    }
    return stored;
}

}  // namespace

// Two copies of the same name: HashBytes reads index 0, HashPathKey index 1.
constinit const std::array<std::array<std::uint8_t, HashAlgorithmNameLength + 1>, 2> HashAlgorithmName = {
    Complemented("BLAKE2b(256)"), Complemented("BLAKE2b(256)")};
constinit const std::array<std::uint8_t, KdfAlgorithmNameLength + 1> KdfAlgorithmName =
    Complemented("HKDF(SHA-256)");
constinit const std::array<std::uint8_t, CipherModeNameLength + 1> CipherModeName = Complemented("AES-256/GCM");
constinit const std::array<std::uint8_t, KdfLabelLength + 1> KdfLabel = Complemented("Vornide-Package-Key-1");

std::string RebuildConstant(const std::uint8_t* stored, std::size_t length) {
    std::string text;
    // Sized first so the loop can write by index.
    text.append(length, '\0');
    // Read through a volatile pointer so that the compiler cannot fold the plain text into the code.
    const volatile std::uint8_t* bytes = stored;
    for (std::size_t i = 0; i < length; ++i) {
        // Inverting again restores each byte: 0xBE gives back 0x41.
        text[i] = static_cast<char>(static_cast<std::uint8_t>(~bytes[i]));
    }
    return text;
}

std::string UnscrambleName(const std::uint8_t* stored) { return RebuildConstant(stored, HashAlgorithmNameLength); }

std::string UnscrambleLabel() { return RebuildConstant(KdfLabel.data(), KdfLabelLength); }

Botan::secure_vector<std::uint8_t> HashFileContents(const std::wstring& path) {
    // Opened at the end so that tellg reports the file's size.
    std::ifstream file(PathFromWide(path), std::ios::binary | std::ios::ate);
    if (!file.is_open()) {
        throw std::runtime_error("");
    }
    const std::streamoff end = file.tellg();
    if (end < 0) {
        throw std::runtime_error("");
    }
    // Checked before the buffer is allocated, so an oversized file fails without allocating.
    if (static_cast<std::uint64_t>(end) > MaxBufferSize) {
        throw std::length_error("");
    }
    file.seekg(0, std::ios::beg);
    const auto size = static_cast<std::size_t>(end);
    std::vector<char> contents(size);
    // An empty file skips the read and yields the digest of zero bytes.
    if (size > 0) {
        file.read(contents.data(), static_cast<std::streamsize>(size));
        // A failed stream or a short read both throw rather than hash part of the file.
        if (!file || static_cast<std::size_t>(file.gcount()) != size) {
            throw std::runtime_error("");
        }
    }
    return HashBytes({reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size()});
}

Botan::secure_vector<std::uint8_t> HashBytes(std::span<const std::uint8_t> bytes) {
    // create_or_throw throws when Botan has no digest of that name.
    auto hash = Botan::HashFunction::create_or_throw(UnscrambleName(HashAlgorithmName[0].data()), "");
    hash->update(bytes.data(), bytes.size());
    return hash->final();
}

Botan::secure_vector<std::uint8_t> DeriveEntryKeyFrom(const Botan::secure_vector<std::uint8_t>& secret,
                                                      const std::vector<std::uint8_t>& salt) {
    auto kdf = Botan::KDF::create_or_throw(RebuildConstant(KdfAlgorithmName.data(), KdfAlgorithmNameLength), "");
    const std::string label = UnscrambleLabel();
    const std::vector<std::uint8_t> labelBytes(label.begin(), label.end());
    // Sized to KeySize before deriving, so the derived key has exactly that length.
    Botan::secure_vector<std::uint8_t> key(KeySize);
    kdf->derive_key(key, secret, salt, labelBytes);
    return key;
}

Botan::secure_vector<std::uint8_t> DeriveEntryKey(const std::vector<std::uint8_t>& salt) {
    return DeriveEntryKeyFrom(MasterSecret, salt);
}

bool DecryptToSecure(std::span<const std::uint8_t> ciphertext, const Botan::secure_vector<std::uint8_t>& key,
                     const std::vector<std::uint8_t>& nonce, Botan::secure_vector<std::uint8_t>& plaintext) {
    // Cleared first, so every false return leaves plaintext empty.
    plaintext.clear();
    // Sizes are checked before any cipher object is created.
    if (key.size() != KeySize) {
        return false;
    }
    if (nonce.size() != NonceSize) {
        return false;
    }
    try {
        auto mode = Botan::Cipher_Mode::create(RebuildConstant(CipherModeName.data(), CipherModeNameLength),
                                               Botan::Cipher_Dir::Decryption, "");
        if (!mode) {
            return false;
        }
        mode->set_key(key);
        mode->start(nonce);
        // The work is done on a copy: finish checks the tag and strips it, and plaintext changes
        // only when all of that succeeds.
        Botan::secure_vector<std::uint8_t> working(ciphertext.begin(), ciphertext.end());
        mode->finish(working, 0);
        // The swap hands over the result without copying it again.
        plaintext.swap(working);
        return true;
    } catch (const Botan::Invalid_Authentication_Tag&) {
        return false;
    } catch (...) {
        return false;
    }
}

bool DecryptBuffer(std::vector<std::uint8_t>& data, const Botan::secure_vector<std::uint8_t>& key,
                   const std::vector<std::uint8_t>& nonce) {
    Botan::secure_vector<std::uint8_t> working;
    // On failure data is untouched, because DecryptToSecure wrote only into working.
    if (!DecryptToSecure(data, key, nonce, working)) {
        return false;
    }
    // Shrinking never reallocates: data keeps its capacity.
    data.assign(working.begin(), working.end());
    return true;
}

Digest32 HashPathKey(const std::string& text) {
    std::string lowered(text);
    // Lowered before hashing, so "Data/A.TXT" and "data/a.txt" get the same key.
    for (char& c : lowered) {
        c = LowerAscii(c);
    }
    auto hash = Botan::HashFunction::create_or_throw(UnscrambleName(HashAlgorithmName[1].data()), "");
    // final writes output_length bytes into key, which holds only 32.
    if (hash->output_length() != Digest32{}.size()) {
        throw std::logic_error("path digest is not 32 bytes");
    }
    hash->update(lowered);
    Digest32 key;
    hash->final(key.data());
    return key;
}
