// Package reader benchmarks, one line per figure. Portable: runs natively and under Wine.
//   1. Fetch of a 64 MiB compressible entry (method 4) through GetPackageEntryData, against bare
//      AES-256/GCM decryption plus bare ZSTD_decompress of the same bytes.
//   2. Load of a package with 100,000 entries (and a manifest naming them all): time and peak memory.
//   3. A cached fetch: time per call.
#include "package/crypto.h"
#include "package/entry_data.h"
#include "package/package_reader.h"
#include "package_writer.h"

#include <botan/cipher_mode.h>
#include <botan/hex.h>

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

// Heap use through operator new: current and peak bytes. (Botan's secure buffers bypass it.)
namespace {
// Bytes currently handed out through the replaced operator new, not counting headers; HeapPeak is
// its high-water mark, which ManyEntries resets to the current figure just before the load.
std::atomic<std::size_t> HeapInUse{0};
std::atomic<std::size_t> HeapPeak{0};
// Each block carries its requested size in a header this long; 16 keeps a pointer that malloc
// aligns to 16 still aligned to 16 after the offset.
constexpr std::size_t BlockHeader = 16;

// Stores the size in front of the block, adds it to HeapInUse, then raises HeapPeak if the new
// total passes it: with 10 MiB in use and a 2 MiB request, now is 12 MiB and a peak of 11 MiB
// becomes 12 MiB.
void* CountedAllocate(std::size_t size) {
    auto* block = static_cast<unsigned char*>(std::malloc(size + BlockHeader));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    *reinterpret_cast<std::size_t*>(block) = size;
    const std::size_t now = HeapInUse.fetch_add(size) + size;
    std::size_t peak = HeapPeak.load();
    // On failure compare_exchange_weak reloads peak, so the loop ends once our value is stored or
    // another thread has stored a higher one.
    while (now > peak && !HeapPeak.compare_exchange_weak(peak, now)) {
    }
    return block + BlockHeader;
}

// Takes only pointers from CountedAllocate: it steps back over the header to read the size it
// subtracts. Null is ignored, as standard delete does.
void CountedFree(void* pointer) noexcept {
    if (pointer != nullptr) {
        unsigned char* block = static_cast<unsigned char*>(pointer) - BlockHeader;
        HeapInUse.fetch_sub(*reinterpret_cast<std::size_t*>(block));
        std::free(block);
    }
}
}  // namespace

// All array and sized forms route through the same counter; sized delete ignores its argument
// because the header already holds the size.
void* operator new(std::size_t size) { return CountedAllocate(size); }
void* operator new[](std::size_t size) { return CountedAllocate(size); }
void operator delete(void* pointer) noexcept { CountedFree(pointer); }
void operator delete[](void* pointer) noexcept { CountedFree(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { CountedFree(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { CountedFree(pointer); }

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration elapsed) { return std::chrono::duration<double, std::milli>(elapsed).count(); }
double Mebibytes(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// Text-like bytes: words of a small vocabulary in an irregular order (zstd level 3 gets about 3:1).
std::vector<std::uint8_t> TextLike(std::size_t size) {
    // A linear congruential generator picks each word from its upper bits; when the low byte is
    // below 3 (about 1 in 85 words) a digit follows.
    static const char* const words[] = {"the ",  "a ",      "night ", "window ", "letter ", "she ",   "said ",
                                        "rain ", "quiet, ", "train ", "left ",   "again. ", "before ", "\n"};
    std::vector<std::uint8_t> bytes;
    // The last word may overrun size by up to 8 bytes (a 7-byte word plus a digit), so 16 spare
    // avoids regrowth before the resize trims it.
    bytes.reserve(size + 16);
    std::uint32_t state = 12345;
    while (bytes.size() < size) {
        state = state * 1664525u + 1013904223u;
        const char* word = words[(state >> 16) % std::size(words)];
        bytes.insert(bytes.end(), word, word + std::char_traits<char>::length(word));
        if ((state & 0xFF) < 3) {
            bytes.push_back(static_cast<std::uint8_t>('0' + (state >> 8) % 10));
        }
    }
    bytes.resize(size);
    return bytes;
}

// Peak resident memory since the last reset, in bytes; 0 where the platform does not tell.
#ifdef __linux__
void ResetPeakResident() {
    // Writing 5 to clear_refs resets VmHWM to the current resident size.
    std::ofstream("/proc/self/clear_refs") << "5";
}
std::size_t PeakResident() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            // VmHWM is given in kB; stoull skips the spaces after the prefix and stops at " kB".
            return static_cast<std::size_t>(std::stoull(line.substr(6))) * 1024;
        }
    }
    return 0;
}
#else
void ResetPeakResident() {}
// Reporting 0 makes ManyEntries skip its resident-memory line.
std::size_t PeakResident() { return 0; }
#endif

// A temporary tree under a random hex name, with 4 MiB of random bytes as the library that
// MasterSecretOf and LoadPackagesFrom read; the destructor shuts the reader down before removing
// the tree and ignores removal errors.
struct Folder {
    fs::path root = fs::temp_directory_path() / ("vornide-bench-" + Botan::hex_encode(RandomBytes(6)));
    fs::path game = root / "game";
    fs::path library = root / "Vornide.dll";
    Folder() {
        fs::create_directories(game);
        WriteFileAtomically(library, RandomBytes(4 << 20));  // about the size of the DLL
    }
    ~Folder() {
        ShutdownPackageReader(nullptr);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    void Load() const { LoadPackagesFrom(library.wstring(), game.wstring()); }
};

// Packs one 64 MiB text-like entry with method 4 at zstd level 3, loads it, and compares the best
// of seven fetches with the best of seven bare decrypt-and-decompress runs.
void LargeEntry(const Folder& folder, const Botan::secure_vector<std::uint8_t>& secret) {
    constexpr std::size_t Size = 64u << 20;
    const Digest32 key = HashPathKey("large/entry.bin");
    {
        PackageLayout layout = NewPackageLayout();
        AddEntry(layout, EncodeEntry(key, TextLike(Size), 4, secret, 3));
        WriteFileAtomically(folder.game / "Quillmere_cn.bin", PackageBytes(layout, secret));
    }
    folder.Load();
    const PackageEntry entry = PackageIndex.at(key).entry;
    const std::vector<std::uint8_t>& stored = PreloadedEntries.at(key);

    constexpr int Rounds = 7;
    double fetch = 1e300, bare = 1e300;
    for (int round = 0; round < Rounds; ++round) {
        {
            // Clearing the cache under its mutex makes every round decode the entry again rather
            // than return the cached result.
            std::lock_guard<std::mutex> lock(EntryDataMutex);
            EntryCache.clear();
        }
        const auto start = Clock::now();
        auto data = GetPackageEntryData(key);
        const auto elapsed = Clock::now() - start;
        if (!data || data->size() != Size) {
            std::fprintf(stderr, "large entry did not decode\n");
            std::exit(1);
        }
        // The result is released after elapsed is taken, so freeing it is not timed.
        data.reset();
        fetch = std::min(fetch, Milliseconds(elapsed));
    }
    {
        std::lock_guard<std::mutex> lock(EntryDataMutex);
        EntryCache.clear();
    }
    // The entry key is derived once, outside the timed loop.
    const auto entryKey = DeriveEntryKeyFrom(secret, {entry.salt.begin(), entry.salt.end()});
    for (int round = 0; round < Rounds; ++round) {
        // Like the fetch, this scrubs and releases its working copy; the output is kept.
        const auto start = Clock::now();
        std::unique_ptr<std::uint8_t[]> output(new std::uint8_t[Size]);
        std::size_t produced = 0;
        {
            // GCM finish decrypts in place, checks the tag and strips it, so working then holds
            // exactly the compressed bytes.
            Botan::secure_vector<std::uint8_t> working(stored.begin(), stored.end());
            auto mode = Botan::Cipher_Mode::create_or_throw("AES-256/GCM", Botan::Cipher_Dir::Decryption);
            mode->set_key(entryKey);
            mode->start(entry.nonce.data(), entry.nonce.size());
            mode->finish(working);
            // A zstd error code never equals Size, so the check below catches failures too.
            produced = ZSTD_decompress(output.get(), Size, working.data(), working.size());
        }
        const auto elapsed = Clock::now() - start;
        if (produced != Size) {
            std::fprintf(stderr, "bare decoding failed\n");
            std::exit(1);
        }
        bare = std::min(bare, Milliseconds(elapsed));
    }
    std::printf("fetch of a 64 MiB entry, method 4 (stored %.1f MiB): %.1f ms (%.0f MiB/s)\n", Mebibytes(stored.size()),
                fetch, 64 / fetch * 1000);
    std::printf("bare AES-256/GCM decryption + ZSTD_decompress of the same bytes: %.1f ms\n", bare);
    std::printf("fetch / bare ratio: %.3f (target <= 1.1)\n", fetch / bare);
    ShutdownPackageReader(nullptr);
}

// Writes 100,000 small method-7 entries plus a manifest naming each, then times the load, its heap
// and resident peaks, and a cached fetch.
void ManyEntries(const Folder& folder, const Botan::secure_vector<std::uint8_t>& secret) {
    constexpr int Count = 100000;
    {
        PackageLayout layout = NewPackageLayout();
        std::vector<ManifestRecord> manifest;
        layout.entries.reserve(Count + 1);
        for (int i = 0; i < Count; ++i) {
            char path[64];
            // i = 50000 gives "data/scene050/file050000.txt"; a thousand files per scene folder.
            std::snprintf(path, sizeof path, "data/scene%03d/file%06d.txt", i / 1000, i);
            const Digest32 key = HashPathKey(path);
            const std::string text = std::string("contents of ") + path;
            AddEntry(layout, EncodeEntry(key, {text.begin(), text.end()}, 7, secret, 3));
            manifest.push_back({key, std::u16string(path, path + std::char_traits<char>::length(path))});
        }
        AddEntry(layout, EncodeManifest(manifest, secret));
        WriteFileAtomically(folder.game / "Quillmere_cn.bin", PackageBytes(layout, secret));
    }
    const std::uintmax_t packageSize = fs::file_size(folder.game / "Quillmere_cn.bin");

    const auto hashStart = Clock::now();
    // Digesting the library is timed apart so the report can say how much of the load it accounts
    // for.
    HashFileContents(folder.library.wstring());
    const double hashing = Milliseconds(Clock::now() - hashStart);

    const std::size_t heapBefore = HeapInUse.load();
    HeapPeak = heapBefore;
    ResetPeakResident();
    const std::size_t residentBefore = PeakResident();
    const auto start = Clock::now();
    folder.Load();
    const double loading = Milliseconds(Clock::now() - start);
    const std::size_t residentPeak = PeakResident();
    // The index holds one more record than the manifest: the manifest's own entry.
    if (PackageIndex.size() != Count + 1 || ManifestKeyToPath.size() != Count) {
        std::fprintf(stderr, "the 100,000-entry package did not load whole\n");
        std::exit(1);
    }
    std::printf("load of 100,000 entries + manifest (package %.1f MiB): %.1f ms, of which %.1f ms digest the 4 MiB library\n",
                Mebibytes(packageSize), loading, hashing);
    std::printf("load peak heap: %.1f MiB above the start, %.1f MiB kept after the load\n",
                Mebibytes(HeapPeak.load() - heapBefore), Mebibytes(HeapInUse.load() - heapBefore));
    if (residentPeak != 0) {
        std::printf("load peak resident memory: %.1f MiB above the start\n",
                    Mebibytes(residentPeak > residentBefore ? residentPeak - residentBefore : 0));
    }

    // A cache as a game fills it: every tenth file opened once.
    for (int i = 0; i < Count; i += 10) {
        char path[64];
        std::snprintf(path, sizeof path, "data/scene%03d/file%06d.txt", i / 1000, i);
        if (!GetPackageEntryData(HashPathKey(path))) {
            std::fprintf(stderr, "entry %s did not decode\n", path);
            std::exit(1);
        }
    }
    const Digest32 key = HashPathKey("data/scene050/file050000.txt");
    constexpr int Calls = 1000000;
    std::size_t total = 0;
    const auto cachedStart = Clock::now();
    for (int i = 0; i < Calls; ++i) {
        // Summing the sizes, and exiting if the sum is 0, keeps the calls from being optimised
        // away.
        total += GetPackageEntryData(key)->size();
    }
    const double cached = Milliseconds(Clock::now() - cachedStart);
    // Total milliseconds times 1e6 over a million calls gives nanoseconds per call.
    std::printf("cached fetch: %.1f ns per call (cache of %zu entries)\n", cached * 1e6 / Calls, EntryCache.size());
    if (total == 0) {
        std::exit(1);
    }
    ShutdownPackageReader(nullptr);
}

}  // namespace

int main() {
    // One folder serves both benchmarks; each writes its own package over the same file name and
    // shuts the reader down when done.
    const Folder folder;
    const auto secret = MasterSecretOf(folder.library);
    LargeEntry(folder, secret);
    ManyEntries(folder, secret);
    return 0;
}
