#pragma once
// Keys and ciphers of the package reader. Every key comes from the master secret, the digest of the
// library's own file, so a package opens only with the library file it was made for.
//
// The digest (BLAKE2b, 32 bytes), key derivation (HKDF over SHA-256) and cipher mode (AES-256 in GCM
// with a 16-byte tag) are created by name; the names and the derivation label are kept only as
// complemented bytes and rebuilt just before each use. Any package writer must use the same four.
#include "package/digest32.h"

#include <botan/secmem.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// 32 bytes while packages are loaded; empty before the load and after shutdown.
extern Botan::secure_vector<std::uint8_t> MasterSecret;

// Stored constants: each text's bytes complemented, then the complement of a terminating NUL (0xFF).
inline constexpr std::size_t HashAlgorithmNameLength = 12;
inline constexpr std::size_t KdfAlgorithmNameLength = 13;
inline constexpr std::size_t CipherModeNameLength = 11;
inline constexpr std::size_t KdfLabelLength = 21;
extern const std::array<std::array<std::uint8_t, HashAlgorithmNameLength + 1>, 2> HashAlgorithmName;
extern const std::array<std::uint8_t, KdfAlgorithmNameLength + 1> KdfAlgorithmName;
extern const std::array<std::uint8_t, CipherModeNameLength + 1> CipherModeName;
extern const std::array<std::uint8_t, KdfLabelLength + 1> KdfLabel;

// Rebuilds `length` stored bytes into a fresh string; the stored terminator is never read.
std::string RebuildConstant(const std::uint8_t* stored, std::size_t length);
// Rebuilds one 12-byte copy of HashAlgorithmName.
std::string UnscrambleName(const std::uint8_t* stored);
// Rebuilds the 21-byte KdfLabel.
std::string UnscrambleLabel();

// Digest of every byte of a file. Throws std::runtime_error (empty message) when the file cannot be
// opened or read whole, std::length_error for a file above 2^31 - 1 bytes, Botan::Lookup_Error when
// the digest is missing.
Botan::secure_vector<std::uint8_t> HashFileContents(const std::wstring& path);
// The same digest of bytes already in memory (the package writer reads the library file itself, to
// report why it cannot).
Botan::secure_vector<std::uint8_t> HashBytes(std::span<const std::uint8_t> bytes);

// The 32-byte key of an entry with this salt, derived from MasterSecret. Throws what Botan throws.
Botan::secure_vector<std::uint8_t> DeriveEntryKey(const std::vector<std::uint8_t>& salt);
// The same derivation from a given secret (the package writer derives from the library it packs for).
Botan::secure_vector<std::uint8_t> DeriveEntryKeyFrom(const Botan::secure_vector<std::uint8_t>& secret,
                                                      const std::vector<std::uint8_t>& salt);

// Authenticated decryption in place. On true, data holds the plaintext (16 bytes shorter); on false
// (any key size but 32, any nonce size but 12, a tag that does not verify, anything raised inside)
// data is exactly as it was. Never throws.
bool DecryptBuffer(std::vector<std::uint8_t>& data, const Botan::secure_vector<std::uint8_t>& key,
                   const std::vector<std::uint8_t>& nonce);

// The same decryption from read-only bytes into secure storage: on true, plaintext holds the
// decrypted bytes; on false it is empty. Lets a caller decode without copying the stored bytes and
// keep decrypted contents in memory that is scrubbed when released. Never throws.
bool DecryptToSecure(std::span<const std::uint8_t> ciphertext, const Botan::secure_vector<std::uint8_t>& key,
                     const std::vector<std::uint8_t>& nonce, Botan::secure_vector<std::uint8_t>& plaintext);

// ASCII capitals lowered, every other byte kept: the folding of path keys and of the package
// writer's file patterns.
inline constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c; }

// Path key of a relative path in UTF-8: ASCII capitals are lowered, every other byte is kept.
Digest32 HashPathKey(const std::string& text);
