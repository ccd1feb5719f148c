// Package writer benchmark: WritePackage of one incompressible file (400 MiB unless a size in MiB is
// given) at the default level and storage, as a translator packs a movie. Prints the time and the
// process's peak memory above what it held before the pack, also as a multiple of the file's size.
// Portable: runs natively and under Wine.
//
// Peak memory is read from inside the process: on Linux the peak resident set (VmHWM, reset before
// the pack), on Windows the peak working set (GetProcessMemoryInfo; Wine takes it from the VmHWM of
// its process, which under qemu is the emulator's, so the figure above the start is what counts).
#include "package_writer.h"

#include <botan/hex.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Mebibytes(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

#ifdef _WIN32
void ResetPeak() {}  // Windows keeps the peak for the life of the process
std::uint64_t PeakResident() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return counters.PeakWorkingSetSize;
}
#else
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
std::uint64_t PeakResident() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return 0;
}
#endif

// Bytes zstd cannot shrink, written a piece at a time so that making them costs no memory.
void WriteNoise(const fs::path& path, std::uint64_t size) {
    std::ofstream file(path, std::ios::binary);
    std::vector<std::uint64_t> piece((1 << 20) / sizeof(std::uint64_t));
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (std::uint64_t done = 0; done < size; done += sizeof(std::uint64_t) * piece.size()) {
        for (std::uint64_t& word : piece) {
            state ^= state << 13, state ^= state >> 7, state ^= state << 17;
            word = state * 0x2545F4914F6CDD1Du;
        }
        const auto count = static_cast<std::streamsize>(
            std::min<std::uint64_t>(size - done, sizeof(std::uint64_t) * piece.size()));
        file.write(reinterpret_cast<const char*>(piece.data()), count);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 400) << 20;
    const fs::path root = fs::temp_directory_path() / ("vornide-pack-bench-" + Botan::hex_encode(RandomBytes(6)));
    fs::create_directories(root / "input" / "movie");
    WriteFileAtomically(root / "Vornide.dll", StandInLibrary(RandomBytes(1 << 20)));
    WriteNoise(root / "input" / "movie" / "opening.mpg", size);

    ResetPeak();
    const std::uint64_t before = PeakResident();
    const auto start = Clock::now();
    WriteSummary summary;
    try {
        summary = WritePackage(root / "Vornide.dll", root / "input", root / "Quillmere_cn.bin", {});
    } catch (const std::exception& error) {
        std::printf("pack of one incompressible %.0f MiB file failed: %s\n", Mebibytes(size), error.what());
        fs::remove_all(root);
        return 1;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::uint64_t peak = PeakResident() - before;
    fs::remove_all(root);

    std::printf("pack of one incompressible %.0f MiB file, level %d (package %.1f MiB): %.1f s\n", Mebibytes(size),
                DefaultZstdLevel, Mebibytes(summary.packageBytes), seconds);
    std::printf("peak memory (resident set / working set): %.1f MiB above the start, %.2f times the file\n",
                Mebibytes(peak), static_cast<double>(peak) / static_cast<double>(size));
    return 0;
}
