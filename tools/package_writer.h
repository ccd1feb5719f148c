#pragma once
// Package writer: makes the "Quillmere_cn.bin" files that Vornide.dll reads. Portable (native and
// MinGW builds): it shares the reader's format definitions, algorithms and key derivation, and
// reaches the system only through tool_system.h.
//
// A whole package from a folder (one entry per file under the path key of its relative path, plus
// the manifest at "internal/manifest"):
//     WriterOptions options;                                  // default: encrypted, compressed when smaller
//     options.rules.push_back({"*.ogg", Storage::Encrypt, {}}); // per-file method, last matching rule wins
//     options.rules.push_back({"script/*", {}, true});          // preload these at load
//     WritePackage("Vornide.dll", "translated", "game/Quillmere_cn.bin", options);
//
// A package made entry by entry (any method byte, any bytes):
//     auto secret = MasterSecretOf("Vornide.dll");            // or any file standing in for the DLL
//     PackageLayout layout = NewPackageLayout();
//     AddEntry(layout, EncodeEntry(HashPathKey("data/a.txt"), bytes, 7, secret));
//     AddEntry(layout, EncodeManifest({{HashPathKey("data/a.txt"), u"data/a.txt"}}, secret));
//     WriteFileAtomically("game/Quillmere_cn.bin", PackageBytes(layout, secret));
//
// The parts, each in its own file, depend on one another in one direction: writer_common (errors,
// message words) and file_rules (patterns) at the bottom; name_rules (which paths the game can
// open), entry_encoding (one entry), library_file and library_limits beside them; input_files
// (listing the input folder) above those; this file, which writes a whole package, and
// package_listing (list and --check) on top.
//
// Failures throw PackageWriterError with a message for the person running the tool: what failed, on
// which file, and why (in the system's words where the system gave a reason).
#include "entry_encoding.h"
#include "file_rules.h"
#include "library_file.h"
#include "package/crypto.h"
#include "package/package_format.h"
#include "writer_common.h"

#include <botan/secmem.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

struct WriterOptions {
    int zstdLevel = DefaultZstdLevel;
    std::vector<FileRule> rules;  // in order; a later match overrides an earlier one
    // Told what the translator should know but that stops nothing: a pattern that matches no file, and
    // files that a game that is not large-address-aware may not hold (alone, or preloaded together).
    std::function<void(const std::string&)> warn;
};

// The parts of one package file: the payload area follows the sealed index.
struct PackageLayout {
    std::array<std::uint8_t, NonceSize> headerNonce{};
    std::array<std::uint8_t, NonceSize> indexNonce{};
    std::vector<PackageEntry> entries;
    std::vector<std::uint8_t> data;  // the payload area
};

PackageLayout NewPackageLayout();  // fresh random nonces
// Places the payload at the end of the payload area and appends the entry; returns the entry.
PackageEntry& AddEntry(PackageLayout& layout, EncodedEntry encoded);
// The header plaintext: magic, index nonce, the sealed index's size and the payload area's offset.
std::vector<std::uint8_t> HeaderPlaintext(const std::array<std::uint8_t, NonceSize>& indexNonce,
                                          std::uint32_t indexSize, std::uint64_t dataOffset);
// The index plaintext: the entry count, eight reserved bytes and every record.
std::vector<std::uint8_t> IndexPlaintext(const std::vector<PackageEntry>& entries);
// Header nonce, then the header and the index plaintexts sealed under the secret with the layout's nonces.
std::vector<std::uint8_t> SealedPrefix(const PackageLayout& layout, const std::vector<std::uint8_t>& header,
                                       const std::vector<std::uint8_t>& index,
                                       const Botan::secure_vector<std::uint8_t>& secret);
// The whole file: header nonce, sealed header, sealed index, payload area.
std::vector<std::uint8_t> PackageBytes(const PackageLayout& layout, const Botan::secure_vector<std::uint8_t>& secret);

// Writes to a temporary name beside the target and renames it at the end: a failure leaves no file.
void WriteFileAtomically(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

struct WriteSummary {
    std::size_t files = 0;
    std::uint64_t packageBytes = 0;
};
// For tests: called after each piece of an input file is read, with its relative path and the bytes
// read of it so far, so that a test can change the file between two reads. Null in the tool.
extern void (*InputReadHook)(const std::string& relative, std::uint64_t done);

// Packs every file under folder into output, for the given library file. Everything that can be known
// is checked before the first file is packed (small files are read whole then, not opened again to be
// packed): the library (a 32-bit Windows DLL), the input files (at least one, each one the game can
// open and that can be opened for reading, no links to folders or to nothing, no two sharing a key,
// rules that do not contradict, a size the library can open stored as the rules say) and the output
// (which must be none of the library, an input file or a file inside the input folder, nor held open
// by another program so that it cannot be replaced, nor on Windows a device's name). A file the
// library cannot open once encoded, or that changes while it is read, is refused then.
WriteSummary WritePackage(const std::filesystem::path& library, const std::filesystem::path& folder,
                          const std::filesystem::path& output, const WriterOptions& options);

