// Seams of the test build of vornide-pack (vornide-pack-seams, which pack_cli.py runs where a case
// needs one): set from the environment before main, they reach what real files would take gigabytes
// or a race to reach.
//   VORNIDE_PACK_TEST_PAUSE=RELATIVE  after the first piece of that input file is read (a small file is
//       read whole, in one piece, by the checks before packing), makes the file "vornide-pack.paused"
//       in the current folder and waits until it is gone: the test then changes the input file, or
//       ends the tool, between two reads
//   VORNIDE_PACK_TEST_TRACE=1  says on stderr when an input file's first piece is read
//   VORNIDE_PACK_TEST_LARGEST_ALLOCATION=BYTES  every larger allocation fails, as in a 32-bit
//       process that has no free range that large
//   VORNIDE_PACK_TEST_FETCH_LIMIT=BYTES  the most an entry may need for the library to open it
//   VORNIDE_PACK_TEST_GAME_MEMORY=BYTES  what a game that is not large-address-aware can count on
//   VORNIDE_PACK_TEST_HOLD=PATH  before anything else, opens that file as the library opens its package
//       (a std::ifstream, which the library keeps open while the game runs) and holds it open while
//       "vornide-pack.paused", made then, exists: the program stands in for a running game
#include "failing_new.h"
#include "library_limits.h"
#include "package_writer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

constexpr const char* PausedMarker = "vornide-pack.paused";

std::string PausedAt;
bool Trace = false;
std::string LastRead;

void WaitWhileMarked() {
    std::ofstream(PausedMarker).put('\n');
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (std::filesystem::exists(PausedMarker) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void AfterRead(const std::string& relative, std::uint64_t) {
    if (relative == LastRead) {
        return;
    }
    LastRead = relative;
    if (Trace) {
        std::fprintf(stderr, "vornide-pack test: reading '%s'\n", relative.c_str());
    }
    if (relative == PausedAt) {
        PausedAt.clear();  // once
        WaitWhileMarked();
    }
}

const bool Installed = [] {
    if (const char* pause = std::getenv("VORNIDE_PACK_TEST_PAUSE")) {
        PausedAt = pause;
    }
    Trace = std::getenv("VORNIDE_PACK_TEST_TRACE") != nullptr;
    if (const char* largest = std::getenv("VORNIDE_PACK_TEST_LARGEST_ALLOCATION")) {
        LargestAllocation = static_cast<std::size_t>(std::strtoull(largest, nullptr, 10));
    }
    if (const char* limit = std::getenv("VORNIDE_PACK_TEST_FETCH_LIMIT")) {
        LibraryFetchLimit = std::strtoull(limit, nullptr, 10);
    }
    if (const char* memory = std::getenv("VORNIDE_PACK_TEST_GAME_MEMORY")) {
        UnawareGameMemory = std::strtoull(memory, nullptr, 10);
    }
    InputReadHook = AfterRead;
    if (const char* held = std::getenv("VORNIDE_PACK_TEST_HOLD")) {
        if (const std::ifstream package(held, std::ios::binary); package.is_open()) {
            WaitWhileMarked();
        }
    }
    return true;
}();

}  // namespace
