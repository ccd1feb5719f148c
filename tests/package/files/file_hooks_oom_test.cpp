// Memory that runs out at any allocation of HookCreateFileA's work: no exception leaves the hook,
// the thread's flag is cleared, and nothing is left behind in the table.
#include "file_hooks_support.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

// Allocations on the armed thread that still succeed; below 0, every allocation succeeds.
thread_local long AllocationsLeft = -1;

}  // namespace

void* operator new(std::size_t size) {
    if (AllocationsLeft == 0) {
        throw std::bad_alloc();
    }
    if (AllocationsLeft > 0) {
        --AllocationsLeft;
    }
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace {

class FileHooksOutOfMemoryTest : public FileHooksTest {};

TEST_F(FileHooksOutOfMemoryTest, EveryFailedAllocationGivesACleanAnswer) {
    // Each round starts from a freshly loaded package, so the entry is decoded (and its
    // allocations fail) again; the rounds end with the first open that runs out of nothing.
    bool opened = false;
    long failedOpens = 0;
    for (long allowed = 0; !opened; ++allowed) {
        ASSERT_LT(allowed, 10000);
        ShutdownPackages();
        Load();
        SetLastError(0);
        AllocationsLeft = allowed;
        HANDLE handle = Open("data\\script.txt");
        const bool ranOut = AllocationsLeft == 0;
        AllocationsLeft = -1;
        EXPECT_FALSE(InsideCreateFileHook) << allowed;
        if (handle == INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(ranOut) << allowed;
            ++failedOpens;
            std::lock_guard<std::mutex> lock(VirtualHandlesMutex);
            EXPECT_TRUE(VirtualHandles.empty()) << allowed;
            continue;
        }
        ASSERT_TRUE(IsVirtual(handle)) << allowed;
        EXPECT_EQ(ReadRest(handle), ScriptBytes()) << allowed;
        EXPECT_TRUE(HookCloseHandle(handle));
        opened = !ranOut;
    }
    // Path conversion, digest, fetch, decryption, decompression, the file and its table entry.
    EXPECT_GT(failedOpens, 10);
    std::printf("%ld allocations failed in turn\n", failedOpens);
}

}  // namespace
