/*
 * Tests the package crypto helpers against fixed expectations: the stored algorithm constants must
 * rebuild to the names every writer uses, buffers sealed with EncryptBuffer must come back intact
 * through DecryptBuffer or be refused untouched, path and file digests must agree, and entry keys
 * must follow both secret and salt. Sealed is the only way ciphertext is made here, so each
 * decryption case starts from a fresh sealed copy. DeriveEntryKey reads the global MasterSecret,
 * so the last test swaps it in and puts the old value back.
 */
#include "package/crypto.h"

#include "package_writer.h"

#include <botan/hex.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace {

// A 32-byte key and a 12-byte nonce, the sizes the refusal cases treat as the only accepted ones:
// 31 or 33 key bytes and 11 or 13 nonce bytes are all refused.
const Botan::secure_vector<std::uint8_t> Key32(32, 0x42);
const std::vector<std::uint8_t> Nonce12(12, 0x24);

// Takes plain by value so EncryptBuffer seals a copy in place; the result grows by 16 bytes, as
// DecryptBufferRestoresPlaintext asserts.
std::vector<std::uint8_t> Sealed(std::vector<std::uint8_t> plain, const Botan::secure_vector<std::uint8_t>& key,
                                 const std::vector<std::uint8_t>& nonce) {
    EncryptBuffer(plain, key, nonce);
    return plain;
}

}  // namespace

// Every package writer must agree on these; pin them.
TEST(PackageCrypto, StoredConstantsRebuildTheAlgorithmNames) {
    EXPECT_EQ(UnscrambleName(HashAlgorithmName[0].data()), "BLAKE2b(256)");
    EXPECT_EQ(UnscrambleName(HashAlgorithmName[1].data()), "BLAKE2b(256)");
    EXPECT_EQ(RebuildConstant(KdfAlgorithmName.data(), KdfAlgorithmNameLength), "HKDF(SHA-256)");
    EXPECT_EQ(RebuildConstant(CipherModeName.data(), CipherModeNameLength), "AES-256/GCM");
    EXPECT_EQ(UnscrambleLabel(), "Vornide-Package-Key-1");
    EXPECT_EQ(KdfLabel.back(), 0xFF);
}

TEST(PackageCrypto, UnscrambleNameReadsExactlyTwelveBytes) {
    // Zero bytes rebuild to 0xFF characters, and no terminator is looked for.
    const std::uint8_t stored[12] = {};
    EXPECT_EQ(UnscrambleName(stored), std::string(12, '\xFF'));
}

TEST(PackageCrypto, DecryptBufferRefusesBadInputAndLeavesDataAlone) {
    // Five plain bytes seal to 21, so index 2 falls in the first five bytes and index 20 in the
    // last sixteen, the parts the cases call ciphertext and tag.
    const std::vector<std::uint8_t> sealed = Sealed({1, 2, 3, 4, 5}, Key32, Nonce12);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> data;
        Botan::secure_vector<std::uint8_t> key;
        std::vector<std::uint8_t> nonce;
    };
    // Each flipped case gets its own copy with one bit changed, so sealed stays valid for the key
    // and nonce cases.
    auto flipped = [&](std::size_t at) {
        auto copy = sealed;
        copy[at] ^= 0x01;
        return copy;
    };
    auto otherKey = Key32;
    // One bit changed in the last key byte and one in the first nonce byte: a single-bit
    // difference must be enough to fail authentication.
    otherKey[31] ^= 0x80;
    auto otherNonce = Nonce12;
    otherNonce[0] ^= 0x01;
    const Case cases[] = {
        {"31-byte key", sealed, Botan::secure_vector<std::uint8_t>(31, 0x42), Nonce12},
        {"33-byte key", sealed, Botan::secure_vector<std::uint8_t>(33, 0x42), Nonce12},
        {"11-byte nonce", sealed, Key32, std::vector<std::uint8_t>(11, 0x24)},
        {"13-byte nonce", sealed, Key32, std::vector<std::uint8_t>(13, 0x24)},
        {"empty data", {}, Key32, Nonce12},
        {"shorter than the tag", std::vector<std::uint8_t>(15, 0), Key32, Nonce12},
        {"flipped ciphertext bit", flipped(2), Key32, Nonce12},
        {"flipped tag bit", flipped(sealed.size() - 1), Key32, Nonce12},
        {"truncated tag", std::vector<std::uint8_t>(sealed.begin(), sealed.end() - 1), Key32, Nonce12},
        {"wrong key", sealed, otherKey, Nonce12},
        {"wrong nonce", sealed, Key32, otherNonce},
    };
    for (const Case& c : cases) {
        // Decrypting a copy lets the next check prove that a refused call left the buffer exactly
        // as it was, not partly decrypted or resized.
        std::vector<std::uint8_t> data = c.data;
        EXPECT_FALSE(DecryptBuffer(data, c.key, c.nonce)) << c.what;
        EXPECT_EQ(data, c.data) << c.what;
    }
}

TEST(PackageCrypto, DecryptBufferRestoresPlaintext) {
    // Size 0 is included because an empty plaintext still seals to a 16-byte buffer that must
    // authenticate and decrypt back to nothing.
    for (std::size_t size : {0u, 1u, 16u, 1000u}) {
        std::vector<std::uint8_t> plain(size);
        for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 31);
        std::vector<std::uint8_t> data = Sealed(plain, Key32, Nonce12);
        ASSERT_EQ(data.size(), size + 16);
        // Capacity is recorded to show that decryption shrinks the buffer in place rather than
        // handing back a new allocation.
        const std::size_t capacity = data.capacity();
        ASSERT_TRUE(DecryptBuffer(data, Key32, Nonce12)) << size;
        EXPECT_EQ(data, plain);
        EXPECT_EQ(data.capacity(), capacity);
    }
}

TEST(PackageCrypto, HashPathKeyLowersAsciiOnly) {
    // Only ASCII letters are folded: É and é differ in a byte above 0x7F and stay distinct, and a
    // trailing space makes a different key.
    EXPECT_EQ(HashPathKey("Data/BG01.PNG"), HashPathKey("data/bg01.png"));
    EXPECT_NE(HashPathKey("\xC3\x89"), HashPathKey("\xC3\xA9"));  // É and é
    EXPECT_NE(HashPathKey("data/bg01.png"), HashPathKey("data/bg01.png "));
    const std::string text = "Keep/Me";
    HashPathKey(text);
    EXPECT_EQ(text, "Keep/Me");
}

TEST(PackageCrypto, HashFileContentsMatchesThePathDigest) {
    // Six random bytes in hex give each run its own folder under the temp directory.
    const auto folder = std::filesystem::temp_directory_path() / ("vornide-crypto-" + Botan::hex_encode(RandomBytes(6)));
    std::filesystem::create_directories(folder);
    WriteFileAtomically(folder / "empty", {});
    WriteFileAtomically(folder / "text", {'a', '/', 'b'});
    const auto empty = HashFileContents((folder / "empty").wstring());
    const auto text = HashFileContents((folder / "text").wstring());
    const Digest32 emptyKey = HashPathKey("");
    const Digest32 textKey = HashPathKey("A/B");
    EXPECT_TRUE(std::equal(empty.begin(), empty.end(), emptyKey.begin(), emptyKey.end()));
    // The file holding "a/b" digests the same as the path key of "A/B", so a path key is the
    // content digest of the lowered text; the empty file matches the empty-input BLAKE2b-256
    // digest checked in the known-answer test.
    EXPECT_TRUE(std::equal(text.begin(), text.end(), textKey.begin(), textKey.end()));
    EXPECT_EQ(Botan::hex_encode(empty, false), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");

    // A missing file must throw std::runtime_error; reaching ADD_FAILURE means the call returned a
    // digest instead.
    try {
        HashFileContents((folder / "missing").wstring());
        ADD_FAILURE() << "a missing file was digested";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "");
    }
    std::filesystem::remove_all(folder);
}

TEST(PackageCrypto, DeriveEntryKeyDependsOnSecretAndSalt) {
    const Botan::secure_vector<std::uint8_t> secretA(32, 1), secretB(32, 2);
    const std::vector<std::uint8_t> salt1(16, 7), salt2(16, 8);
    const auto key = DeriveEntryKeyFrom(secretA, salt1);
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(DeriveEntryKeyFrom(secretA, salt1), key);
    EXPECT_NE(DeriveEntryKeyFrom(secretA, salt2), key);
    EXPECT_NE(DeriveEntryKeyFrom(secretB, salt1), key);

    // MasterSecret is global state shared with other tests, so it is saved and restored; EXPECT_EQ
    // does not abort, so the restore always runs.
    const auto saved = MasterSecret;
    MasterSecret = secretA;
    EXPECT_EQ(DeriveEntryKey(salt1), key);
    MasterSecret = saved;
}
