/*
 * Gives each package test a fresh temporary folder holding a game subfolder and a random library
 * file, and keeps the master secret derived from that library. Entry, Manifest and WriteLayout
 * encode with that secret, so packages they write match the library that Load passes to the
 * reader. TearDown shuts the reader down and restores its package names and game directory, so no
 * test sees another's loaded package. ReaderMaps copies the reader's globals, so a test can
 * compare them before and after a load.
 */
#pragma once
// A temporary game folder with a stand-in library file, packages made by the writer, and the reader's
// globals emptied after every test.
#include "package/crypto.h"
#include "package/entry_data.h"
#include "package/package_reader.h"
#include "package_layout.h"
#include "package_listing.h"
#include "package_writer.h"

#include <botan/hex.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

inline std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Compressible content of a given size.
inline std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed = 0) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // Runs of seven equal letters cycle through 23 letters: with seed 0, i = 0..6 gives 'a',
        // 7..13 gives 'b', and i = 161 wraps back to 'a'.
        bytes[i] = static_cast<std::uint8_t>((i / 7 + seed) % 23 + 'a');
    }
    return bytes;
}

// The part of the reader's state that a dropped package must leave as it was.
struct ReaderMaps {
    // Each member is copied when the struct is built, so one taken before a load compares by ==
    // with one taken after; streams keeps only the count.
    std::map<Digest32, PackageIndexRecord> index = PackageIndex;
    std::map<Digest32, std::wstring> keyToPath = ManifestKeyToPath;
    std::map<std::wstring, Digest32> pathToKey = ManifestPathToKey;
    std::size_t streams = PackageStreams.size();

    friend bool operator==(const ReaderMaps&, const ReaderMaps&) = default;
};

class PackageFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Twelve random hex characters keep parallel runs from sharing a folder.
        root_ = std::filesystem::temp_directory_path() / ("vornide-package-" + Botan::hex_encode(RandomBytes(6)));
        game_ = root_ / "game";
        std::filesystem::create_directories(game_);
        library_ = root_ / "Vornide.dll";
        WriteFileAtomically(library_, RandomBytes(4096));
        // The secret comes from the library's bytes, so it must be read after the file is written.
        secret_ = MasterSecretOf(library_);
        GameDirectory[0] = L'\0';
    }

    void TearDown() override {
        ShutdownPackageReader(nullptr);
        PackageNames = {L"Quillmere_cn.bin"};
        GameDirectory[0] = L'\0';
        std::error_code ignored;
        // The error_code overload keeps a failed delete from throwing out of TearDown.
        std::filesystem::remove_all(root_, ignored);
    }

    std::filesystem::path PackagePath(const std::wstring& name = L"Quillmere_cn.bin") const { return game_ / name; }

    void WriteBytes(const std::vector<std::uint8_t>& bytes, const std::wstring& name = L"Quillmere_cn.bin") const {
        WriteFileAtomically(PackagePath(name), bytes);
    }
    // A PackageLayout or a TestLayout.
    template <typename Layout>
    void WriteLayout(const Layout& layout, const std::wstring& name = L"Quillmere_cn.bin") const {
        WriteBytes(PackageBytes(layout, secret_), name);
    }

    std::vector<PackageStatus> Load() const { return LoadPackagesFrom(library_.wstring(), game_.wstring()); }

    EncodedEntry Entry(const std::string& path, const std::vector<std::uint8_t>& content, std::uint8_t method) const {
        return EncodeEntry(HashPathKey(path), content, method, secret_, 3);
    }

    EncodedEntry Manifest(const std::vector<std::pair<std::string, std::u16string>>& records) const {
        std::vector<ManifestRecord> list;
        for (const auto& [keyText, path] : records) {
            list.push_back({HashPathKey(keyText), path});
        }
        return EncodeManifest(list, secret_);
    }

    std::filesystem::path root_;
    std::filesystem::path game_;
    std::filesystem::path library_;
    Botan::secure_vector<std::uint8_t> secret_;
};
