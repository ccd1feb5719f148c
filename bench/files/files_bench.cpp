// File hook benchmarks (Windows, run under Wine), one line per figure; rounds alternate the two
// sides of each comparison, and each ratio is of their medians.
//   1. Pass-through: ReadFile of 4 KiB from a real, cached file through HookReadFile against the
//      real ReadFile (limit 1.05): once with no virtual file open, once with 16 open.
//   2. Virtual read of a 64 MiB entry in 64 KiB chunks against memcpy of the same bytes (limit 1.25).
//   3. Open and close of a cached packaged path through the hooks against the real CreateFileA and
//      CloseHandle of the same file on disk (limit 0.5).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "package/crypto.h"
#include "package/entry_data.h"
#include "package/package_reader.h"
#include "package/package_windows.h"
#include "package/virtual_files.h"
#include "package_writer.h"
#include "runtime/base/trampolines.h"

#include "../windows_timing.h"

namespace {

void Report(const char* what, std::pair<double, double> times, double limit, bool milliseconds = false) {
    const double ratio = times.first / times.second;
    const double scale = milliseconds ? 1e3 : 1e6;
    const char* unit = milliseconds ? "ms" : "us";
    std::printf("%-56s %9.3f %s vs %9.3f %s  ratio %.3f (limit %.2f) %s\n", what, times.first * scale, unit,
                times.second * scale, unit, ratio, limit, ratio <= limit ? "ok" : "OVER");
}

// Packages a key text with the given bytes already decoded, as after a first open.
void Package(const std::string& keyText, std::vector<std::uint8_t> bytes) {
    const Digest32 key = HashPathKey(keyText);
    PackageIndex[key] = PackageIndexRecord{};
    EntryCache[key] = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
}

HANDLE OpenForReading(const char* path) {
    return HookCreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

int main() {
    const std::filesystem::path root = std::filesystem::temp_directory_path() / "vornide-files-bench";
    const std::filesystem::path game = root / "game";
    std::filesystem::create_directories(game);
    WriteFileAtomically(root / "Vornide.dll", std::vector<std::uint8_t>(4096, 0x5A));
    LoadPackagesFrom((root / "Vornide.dll").wstring(), game.wstring());  // no package: sets the game folder
    SetCurrentDirectoryW(game.c_str());
    pfnCreateFileA = ExportAddress(L"kernel32.dll", "CreateFileA");
    pfnSetFilePointer = ExportAddress(L"kernel32.dll", "SetFilePointer");
    pfnReadFile = ExportAddress(L"kernel32.dll", "ReadFile");
    pfnCloseHandle = ExportAddress(L"kernel32.dll", "CloseHandle");

    // 1. Pass-through reads of a real 1 MiB file, 4 KiB at a time, wrapping round at the end.
    constexpr DWORD RealSize = 1 << 20;
    constexpr DWORD ReadSize = 4096;
    WriteFileAtomically(game / "real.bin", std::vector<std::uint8_t>(RealSize, 0x42));
    HANDLE real = CreateFileA("real.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    std::vector<std::uint8_t> page(ReadSize);
    auto readThrough = [&](auto readFile) {
        return [&, readFile](int) {
            DWORD count = 0;
            readFile(real, page.data(), ReadSize, &count, nullptr);
            if (count == 0) {
                SetFilePointer(real, 0, nullptr, FILE_BEGIN);
            }
        };
    };
    auto realReadFile = &ReadFile;
    auto passThrough = [&] {
        return CompareMedians(15, 20000, readThrough(&HookReadFile), readThrough(realReadFile));
    };
    Report("1. ReadFile 4 KiB, real handle, no virtual file open", passThrough(), 1.05);

    Package("data/small.bin", std::vector<std::uint8_t>(1000, 0x11));
    std::vector<HANDLE> open;
    for (int i = 0; i < 16; ++i) {
        open.push_back(OpenForReading("data\\small.bin"));
    }
    Report("1. ReadFile 4 KiB, real handle, 16 virtual files open", passThrough(), 1.05);
    for (HANDLE handle : open) {
        HookCloseHandle(handle);
    }

    // 2. A 64 MiB virtual file read whole in 64 KiB chunks, against memcpy of the same chunks.
    constexpr std::size_t BigSize = 64u << 20;
    constexpr DWORD Chunk = 64u << 10;
    {
        std::vector<std::uint8_t> big(BigSize);
        for (std::size_t i = 0; i < BigSize; ++i) {
            big[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
        }
        Package("data/big.bin", std::move(big));
    }
    const std::uint8_t* bigBytes = EntryCache.at(HashPathKey("data/big.bin"))->data();
    std::vector<std::uint8_t> chunk(Chunk);
    HANDLE bigFile = OpenForReading("data\\big.bin");
    auto virtualRead = [&](int) {
        HookSetFilePointer(bigFile, 0, nullptr, FILE_BEGIN);
        DWORD count = 0;
        while (HookReadFile(bigFile, chunk.data(), Chunk, &count, nullptr) && count != 0) {
        }
    };
    auto copy = [&](int) {
        for (std::size_t at = 0; at < BigSize; at += Chunk) {
            std::memcpy(chunk.data(), bigBytes + at, Chunk);
            asm volatile("" : : "r"(chunk.data()) : "memory");
        }
    };
    Report("2. 64 MiB virtual file in 64 KiB reads vs memcpy", CompareMedians(9, 1, virtualRead, copy), 1.25, true);
    HookCloseHandle(bigFile);

    // 3. Open and close of a cached packaged path; the same file on disk through the real functions.
    std::filesystem::create_directories(game / "data");
    WriteFileAtomically(game / "data" / "small.bin", std::vector<std::uint8_t>(1000, 0x22));
    auto openCloseVirtual = [](int) { HookCloseHandle(OpenForReading("data\\small.bin")); };
    auto openCloseReal = [](int) {
        CloseHandle(CreateFileA("data\\small.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    };
    Report("3. open and close, cached packaged path vs file on disk", CompareMedians(15, 500, openCloseVirtual, openCloseReal),
           0.5);

    CloseHandle(real);
    ShutdownPackages();
    SetCurrentDirectoryW(root.parent_path().c_str());
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}
