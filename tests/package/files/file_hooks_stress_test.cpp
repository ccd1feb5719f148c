// Many threads at once: virtual files opened, read, seeked and closed while other threads do real
// file I/O through the same hooks.
#include "file_hooks_support.h"

#include <atomic>
#include <random>
#include <set>
#include <thread>

namespace {

// Content in which every 4-byte word holds its own offset, so a chunk tells where it was read.
std::vector<std::uint8_t> OffsetWords(std::size_t size) {
    // Word i holds the value i, so bytes 64..67 hold 64; each store writes four bytes at i, and
    // the one use passes Chunk * 40000, a multiple of four.
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; i += 4) {
        StoreLE32(bytes.data() + i, static_cast<std::uint32_t>(i));
    }
    return bytes;
}

class FileHooksStressTest : public FileHooksTest {};

TEST_F(FileHooksStressTest, VirtualAndRealFileIoOnManyThreads) {
    constexpr int VirtualThreads = 4;
    constexpr int RealThreads = 2;
    constexpr int Rounds = 1000;
    std::atomic<int> failures{0};
    std::atomic<int> ready{0};
    // A spin barrier: each of the six threads waits until all have arrived, so virtual and real
    // I/O truly overlap instead of running one after another.
    auto startTogether = [&] {
        ready.fetch_add(1);
        while (ready.load() < VirtualThreads + RealThreads) {
            std::this_thread::yield();
        }
    };
    std::mutex seenMutex;
    // Handle values returned by virtual opens, gathered to check how many were reserved and that
    // shutdown releases them all.
    std::set<HANDLE> virtualValues;

    // Worker threads count failures instead of using gtest assertions; the total is checked once
    // all threads have joined.
    auto check = [&](bool ok) {
        if (!ok) {
            failures.fetch_add(1);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < VirtualThreads; ++t) {
        threads.emplace_back([&, t] {
            // Seeded with the thread index, so every run repeats the same choices.
            std::mt19937 random(static_cast<unsigned>(t));
            std::vector<std::uint8_t> buffer(8192);
            startTogether();
            for (int round = 0; round < Rounds; ++round) {
                // random() % 3 picks only among the first three packaged files; the empty one at
                // index 3 is never opened here.
                const PackagedFile& file = PackagedFiles()[random() % 3];
                HANDLE handle = Open(file.path.c_str());
                check(handle != INVALID_HANDLE_VALUE);
                {
                    std::lock_guard<std::mutex> lock(seenMutex);
                    virtualValues.insert(handle);
                }
                const DWORD size = static_cast<DWORD>(file.content.size());
                for (int step = 0; step < 4; ++step) {
                    // Offsets reach up to nine bytes past the end, to test seeks beyond the file;
                    // the seek must still report the offset asked for.
                    const DWORD at = static_cast<DWORD>(random() % (size + 10));
                    check(HookSetFilePointer(handle, static_cast<LONG>(at), nullptr, FILE_BEGIN) == at);
                    DWORD count = 0;
                    const DWORD asked = static_cast<DWORD>(random() % buffer.size());
                    check(HookReadFile(handle, buffer.data(), asked, &count, nullptr) == TRUE);
                    // For example, size 3000, at 2990 and asked 100 give 10 bytes; at 3005 gives
                    // 0.
                    const DWORD expected = at < size ? std::min(asked, size - at) : 0;
                    check(count == expected);
                    // std::min keeps the comparison start inside content when at is past the end,
                    // where count is 0 and nothing is compared.
                    check(std::equal(buffer.begin(), buffer.begin() + count, file.content.begin() + std::min(at, size)));
                }
                check(HookCloseHandle(handle) == TRUE);
            }
        });
    }
    for (int t = 0; t < RealThreads; ++t) {
        threads.emplace_back([&] {
            // plain.txt is not in the package, so these opens must pass through to the real
            // kernel32 functions; reading from offset 3 must return the rest of the text.
            const std::vector<std::uint8_t> expected = Bytes(PlainText());
            std::vector<std::uint8_t> buffer(64);
            startTogether();
            for (int round = 0; round < Rounds / 3; ++round) {
                HANDLE handle = Open("plain.txt");
                check(handle != INVALID_HANDLE_VALUE && !IsVirtual(handle));
                check(HookSetFilePointer(handle, 3, nullptr, FILE_BEGIN) == 3);
                DWORD count = 0;
                check(HookReadFile(handle, buffer.data(), 64, &count, nullptr) == TRUE);
                check(count == expected.size() - 3 && std::equal(buffer.begin(), buffer.begin() + count, expected.begin() + 3));
                check(HookCloseHandle(handle) == TRUE);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    {
        std::lock_guard<std::mutex> lock(VirtualHandlesMutex);
        EXPECT_TRUE(VirtualHandles.empty());
    }
    // A closed file's value is reused by the next open, so no more values were reserved than files
    // were open at once; unload gives every one back.
    EXPECT_LE(virtualValues.size(), std::size_t{VirtualThreads});
    // Once packages are shut down, each value that was handed out must no longer be a valid
    // handle, so GetHandleInformation fails on it.
    ShutdownPackages();
    for (HANDLE value : virtualValues) {
        DWORD flags = 0;
        EXPECT_FALSE(GetHandleInformation(value, &flags)) << value;
    }
}

// Reads on one handle from several threads are serialised: each read starts where the one before
// it ended, so the chunks tile the file exactly.
TEST_F(FileHooksStressTest, ConcurrentReadsOfOneHandleTakeTurns) {
    constexpr std::size_t Chunk = 64;
    const std::vector<std::uint8_t> content = OffsetWords(Chunk * 40000);
    const Digest32 key = HashPathKey("data/words.bin");
    // The entry is put straight into the index and the decoded-entry cache under the slash form of
    // its path, so the open needs no package data; the test expects the backslash path to reach
    // it.
    PackageIndex[key] = PackageIndexRecord{};
    EntryCache[key] = std::make_shared<std::vector<std::uint8_t>>(content);
    HANDLE handle = Open("data\\words.bin");
    ASSERT_TRUE(IsVirtual(handle));

    std::mutex offsetsMutex;
    std::vector<std::uint32_t> offsets;
    std::atomic<int> failures{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            std::vector<std::uint8_t> buffer(Chunk);
            ready.fetch_add(1);
            while (ready.load() < 4) {
                std::this_thread::yield();
            }
            for (;;) {
                DWORD count = 0;
                if (!HookReadFile(handle, buffer.data(), Chunk, &count, nullptr)) {
                    failures.fetch_add(1);
                    return;
                }
                // A read of 0 bytes means end of file, and each thread stops there.
                if (count == 0) {
                    return;
                }
                // The first word of a chunk names the offset it was read from, since every read
                // asks for a full 64-byte chunk.
                const std::uint32_t offset = LoadLE32(buffer.data());
                if (count != Chunk || !std::equal(buffer.begin(), buffer.end(), content.begin() + offset)) {
                    failures.fetch_add(1);
                }
                std::lock_guard<std::mutex> lock(offsetsMutex);
                offsets.push_back(offset);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    std::sort(offsets.begin(), offsets.end());
    // Sorted offsets must be exactly 0, 64, 128 and so on for all 40000 chunks: no chunk read
    // twice, none skipped.
    ASSERT_EQ(offsets.size(), content.size() / Chunk);
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        ASSERT_EQ(offsets[i], i * Chunk);
    }
    EXPECT_TRUE(HookCloseHandle(handle));
}

}  // namespace
