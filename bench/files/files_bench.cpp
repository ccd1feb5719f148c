// File hook benchmarks (Windows, run under Wine), one line per figure; rounds alternate the two
// sides of each comparison, and each ratio is of their medians.
//   1. Pass-through: ReadFile of 4 KiB from a real, cached file through HookReadFile against the
//      real ReadFile (limit 1.05): once with no virtual file open, once with 16 open.
//   2. Virtual read of a 64 MiB entry in 64 KiB chunks against memcpy of the same bytes (limit 1.25).
//   3. Open and close of a cached packaged path through the hooks against the real CreateFileA and
//      CloseHandle of the same file on disk (limit 0.5).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "package/crypto.h"
#include "package/entry_data.h"
#include "package/package_reader.h"
#include "package/package_windows.h"
#include "package/virtual_files.h"
#include "runtime/trampolines.h"

#include "../windows_timing.h"

namespace {

// Seconds per call of each side, the median of `rounds` alternating rounds of `calls` calls.
template <typename Hooked, typename Baseline>
std::pair<double, double> Compare(int rounds, int calls, Hooked hooked, Baseline baseline) {
    std::vector<double> hookedTimes;
    std::vector<double> baselineTimes;
    auto time = [calls](auto& body) {
        const double start = Now();
        for (int i = 0; i < calls; ++i) {
            body();
        }
        return (Now() - start) / calls;
    };
    for (int r = 0; r < rounds; ++r) {
        hookedTimes.push_back(time(hooked));
        baselineTimes.push_back(time(baseline));
    }
    return {Median(hookedTimes), Median(baselineTimes)};
}

void Report(const char* what, std::pair<double, double> times, double limit, bool milliseconds = false) {
    const double ratio = times.first / times.second;
    const double scale = milliseconds ? 1e3 : 1e6;
    const char* unit = milliseconds ? "ms" : "us";
    std::printf("%-56s %9.3f %s vs %9.3f %s  ratio %.3f (limit %.2f) %s\n", what, times.first * scale, unit,
                times.second * scale, unit, ratio, limit, ratio <= limit ? "ok" : "OVER");
}

std::uint64_t AddressOf(const char* name) {
    return reinterpret_cast<std::uintptr_t>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name));
}

void WriteFileBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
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
    WriteFileBytes(root / "Vornide.dll", std::vector<std::uint8_t>(4096, 0x5A));
    LoadPackagesFrom((root / "Vornide.dll").wstring(), game.wstring());  // no package: sets the game folder
    SetCurrentDirectoryW(game.c_str());
    pfnCreateFileA = AddressOf("CreateFileA");
    pfnSetFilePointer = AddressOf("SetFilePointer");
    pfnReadFile = AddressOf("ReadFile");
    pfnCloseHandle = AddressOf("CloseHandle");

    // 1. Pass-through reads of a real 1 MiB file, 4 KiB at a time, wrapping round at the end.
    constexpr DWORD RealSize = 1 << 20;
    constexpr DWORD ReadSize = 4096;
    WriteFileBytes(game / "real.bin", std::vector<std::uint8_t>(RealSize, 0x42));
    HANDLE real = CreateFileA("real.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    std::vector<std::uint8_t> page(ReadSize);
    auto readThrough = [&](auto readFile) {
        return [&, readFile] {
            DWORD count = 0;
            readFile(real, page.data(), ReadSize, &count, nullptr);
            if (count == 0) {
                SetFilePointer(real, 0, nullptr, FILE_BEGIN);
            }
        };
    };
    auto realReadFile = &ReadFile;
    auto passThrough = [&] {
        return Compare(15, 20000, readThrough(&HookReadFile), readThrough(realReadFile));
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
    auto virtualRead = [&] {
        HookSetFilePointer(bigFile, 0, nullptr, FILE_BEGIN);
        DWORD count = 0;
        while (HookReadFile(bigFile, chunk.data(), Chunk, &count, nullptr) && count != 0) {
        }
    };
    auto copy = [&] {
        for (std::size_t at = 0; at < BigSize; at += Chunk) {
            std::memcpy(chunk.data(), bigBytes + at, Chunk);
            asm volatile("" : : "r"(chunk.data()) : "memory");
        }
    };
    Report("2. 64 MiB virtual file in 64 KiB reads vs memcpy", Compare(9, 1, virtualRead, copy), 1.25, true);
    HookCloseHandle(bigFile);

    // 3. Open and close of a cached packaged path; the same file on disk through the real functions.
    WriteFileBytes(game / "data" / "small.bin", std::vector<std::uint8_t>(1000, 0x22));
    auto openCloseVirtual = [] { HookCloseHandle(OpenForReading("data\\small.bin")); };
    auto openCloseReal = [] {
        CloseHandle(CreateFileA("data\\small.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    };
    Report("3. open and close, cached packaged path vs file on disk", Compare(15, 500, openCloseVirtual, openCloseReal),
           0.5);

    CloseHandle(real);
    ShutdownPackages();
    SetCurrentDirectoryW(root.parent_path().c_str());
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}
