// libFuzzer target: loads any bytes as a package (sealed for a stand-in library, see fuzz_input.h)
// and fetches every entry twice. Crashes, sanitizer reports and leaks are the findings.
#include "fuzz_input.h"

#include "package/entry_data.h"
#include "package/package_reader.h"

#include <botan/hex.h>

#include <cstdlib>
#include <fstream>

namespace {

namespace fs = std::filesystem;

fs::path Folder;
std::wstring LibraryPath;
std::wstring GamePath;
Botan::secure_vector<std::uint8_t> Secret;
Digest32 ManifestPathKey;

// The target fetches compressed entries up to this decoded size; larger ones would only measure
// how much zero-filled memory the machine has.
constexpr std::uint64_t MaxFetchedDecodedSize = 16u << 20;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Folder = fs::temp_directory_path() / ("vornide-fuzz-" + Botan::hex_encode(RandomBytes(6)));
    fs::create_directories(Folder / "game");
    const fs::path library = WriteFuzzLibrary(Folder);
    LibraryPath = library.wstring();
    GamePath = (Folder / "game").wstring();
    Secret = MasterSecretOf(library);
    ManifestPathKey = HashPathKey("internal/manifest");
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(Folder, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> file = SealFuzzInput(data, size, Secret, ManifestPathKey);
    {
        std::ofstream out(Folder / "game" / "Quillmere_cn.bin", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    LoadPackagesFrom(LibraryPath, GamePath);
    for (const auto& [key, record] : PackageIndex) {
        if (IsCompressedMethod(record.entry.method) && record.entry.decodedSize > MaxFetchedDecodedSize) {
            continue;
        }
        const auto first = GetPackageEntryData(key);
        const auto second = GetPackageEntryData(key);
        if (first && first != second) {
            __builtin_trap();  // a decoded entry must be served from the cache
        }
    }
    ShutdownPackageReader(nullptr);
    return 0;
}
