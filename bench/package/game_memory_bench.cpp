// What a fresh 32-bit game process can hold: the largest single block that operator new gives (the
// library holds each of an entry's stored, decrypted and decoded bytes in one), then the next
// largest while the earlier ones are kept, and so on, as entries that stay in memory take them.
// Built twice: as most games are, and large-address-aware (game_memory_bench_laa). Run under Wine:
//     scripts/wine-run build/windows/bench/package/game_memory_bench.exe [DLL...]
// Each DLL named is loaded first, as the game loads the library.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <new>
#include <vector>

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;
// Blocks are sought to this precision; smaller ones are not counted.
constexpr std::size_t Step = 64 * 1024;

// The largest block `get` gives now (it frees what it got), to within Step; 0 when not even Step.
template <typename Get>
std::size_t Largest(Get get) {
    std::size_t low = 0;                      // can be had
    std::size_t high = SIZE_MAX / Step;       // in steps, cannot (a 32-bit size_t ends below 4 GiB)
    while (high - low > 1) {
        const std::size_t middle = low + (high - low) / 2;
        if (get(middle * Step)) {
            low = middle;
        } else {
            high = middle;
        }
    }
    return low * Step;
}

// The largest block operator new gives now: as the library allocates, through the process heap.
std::size_t LargestBlock() {
    return Largest([](std::size_t size) {
        void* block = ::operator new(size, std::nothrow);
        ::operator delete(block);
        return block != nullptr;
    });
}

// The largest range of address space the system reserves: where the heap's largest block is less,
// the heap keeps to part of the address space.
std::size_t LargestReservation() {
    return Largest([](std::size_t size) {
        void* range = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_READWRITE);
        if (range != nullptr) {
            VirtualFree(range, 0, MEM_RELEASE);
        }
        return range != nullptr;
    });
}

double Mebibytes(std::size_t bytes) { return static_cast<double>(bytes) / MiB; }

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (LoadLibraryA(argv[i]) == nullptr) {
            std::printf("cannot load %s: error %lu\n", argv[i], GetLastError());
            return 1;
        }
    }
    const auto* image = reinterpret_cast<const IMAGE_DOS_HEADER*>(GetModuleHandleW(nullptr));
    const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const char*>(image) + image->e_lfanew);
    const bool aware = (headers->FileHeader.Characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE) != 0;
    std::printf("large-address-aware: %s\n", aware ? "yes" : "no");

    // Largest first, each kept while the next is sought, down to blocks of 1 MiB.
    std::vector<void*> kept;
    kept.reserve(4096);
    std::size_t total = 0;
    // The reservation first: under Wine, once the heap has failed to give a block, VirtualAlloc
    // reserves no more than the heap gave.
    const std::size_t reservation = LargestReservation();
    const std::size_t largest = LargestBlock();
    std::printf("largest block: %.2f MiB (largest reservation: %.2f MiB)\n", Mebibytes(largest),
                Mebibytes(reservation));
    for (std::size_t size = largest; size >= MiB && kept.size() < kept.capacity(); size = LargestBlock()) {
        void* block = ::operator new(size, std::nothrow);
        if (block == nullptr) {
            break;
        }
        kept.push_back(block);
        total += size;
        if (kept.size() <= 8) {
            std::printf("block %zu: %.2f MiB (%.2f MiB held in all)\n", kept.size(), Mebibytes(size), Mebibytes(total));
        }
    }
    for (void* block : kept) {
        ::operator delete(block);
    }
    std::printf("held in blocks of 1 MiB or more: %.2f MiB in %zu blocks\n", Mebibytes(total), kept.size());
    return 0;
}
