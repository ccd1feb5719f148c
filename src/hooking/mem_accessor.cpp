#include <windows.h>

#include <cstring>

#include "hooking/hook_kit.h"

namespace PLH {
namespace {

constexpr std::uintptr_t kPageSize = 0x1000;
constexpr std::uintptr_t kCacheLine = 64;
constexpr std::size_t kMaxPages = 2;

// Patches are written one at a time, so that two hooks on one page never hand each other a
// protection that is not the page's own. The wait for it is bounded: at process exit, a thread
// that held it may have been ended mid-patch, and the exit must not hang on it.
SRWLOCK CodeWriteLock = SRWLOCK_INIT;
constexpr int kLockWaitMilliseconds = 500;

// The base protections are single bits, so each kind of access is a mask of them.
constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                            PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
constexpr DWORD kWritable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
constexpr DWORD kExecutable = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;

bool Allows(DWORD protect, DWORD access) { return (protect & 0xFF & access) != 0; }

bool IsReadable(DWORD protect) { return (protect & PAGE_GUARD) == 0 && Allows(protect, kReadable); }

// Holds the code-write lock and makes the pages of a small range writable, keeping execute rights
// where a page has them (other threads may be running code on it); gives each page its own
// protection back on the way out.
class WritableRange {
public:
    WritableRange(std::uintptr_t address, std::size_t size) noexcept {
        locked_ = TryAcquireSRWLockExclusive(&CodeWriteLock);
        for (int waited = 0; !locked_ && waited < kLockWaitMilliseconds; ++waited) {
            Sleep(1);
            locked_ = TryAcquireSRWLockExclusive(&CodeWriteLock);
        }
        const std::uintptr_t first = address & ~(kPageSize - 1);
        const std::uintptr_t last = (address + size - 1) & ~(kPageSize - 1);
        if (size == 0 || last < first || (last - first) / kPageSize >= kMaxPages) {
            return;
        }
        for (std::uintptr_t page = first;; page += kPageSize) {
            MEMORY_BASIC_INFORMATION info;
            if (VirtualQuery(reinterpret_cast<void*>(page), &info, sizeof info) == 0 || info.State != MEM_COMMIT ||
                !IsReadable(info.Protect)) {
                return;
            }
            if (!Allows(info.Protect, kWritable)) {
                const DWORD wanted = Allows(info.Protect, kExecutable) ? PAGE_EXECUTE_READWRITE : PAGE_READWRITE;
                DWORD former = 0;
                if (!VirtualProtect(reinterpret_cast<void*>(page), 1, wanted, &former)) {
                    return;
                }
                changed_[count_++] = {page, former};
            }
            if (page == last) {
                break;
            }
        }
        ok_ = true;
    }

    ~WritableRange() {
        while (count_ > 0) {
            const Changed& entry = changed_[--count_];
            DWORD unused = 0;
            VirtualProtect(reinterpret_cast<void*>(entry.page), 1, entry.former, &unused);
        }
        if (locked_) {
            ReleaseSRWLockExclusive(&CodeWriteLock);
        }
    }

    WritableRange(const WritableRange&) = delete;
    WritableRange& operator=(const WritableRange&) = delete;

    bool ok() const { return ok_; }

private:
    struct Changed {
        std::uintptr_t page;
        DWORD former;
    };
    Changed changed_[kMaxPages] = {};
    std::size_t count_ = 0;
    bool locked_ = false;
    bool ok_ = false;
};

// Locked compare-exchange of a T at `address`; true if it equalled `expected` and now holds `desired`.
template <typename T>
bool CompareExchangeAs(std::uintptr_t address, const std::uint8_t* expected, const std::uint8_t* desired) {
    T want;
    T put;
    std::memcpy(&want, expected, sizeof want);
    std::memcpy(&put, desired, sizeof put);
    return __atomic_compare_exchange_n(reinterpret_cast<volatile T*>(address), &want, put, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

// lock cmpxchg of 2 or 4 bytes, lock cmpxchg8b of 8.
bool LockedCompareExchange(std::uintptr_t address, const std::uint8_t* expected, const std::uint8_t* desired,
                           std::size_t size) {
    switch (size) {
    case 2:
        return CompareExchangeAs<std::uint16_t>(address, expected, desired);
    case 4:
        return CompareExchangeAs<std::uint32_t>(address, expected, desired);
    case 8:
        return CompareExchangeAs<std::uint64_t>(address, expected, desired);
    default:
        return false;
    }
}

}  // namespace

std::size_t MemAccessor::readableBytes(std::uintptr_t address, std::size_t wanted) noexcept {
    std::size_t have = 0;
    while (have < wanted) {
        MEMORY_BASIC_INFORMATION info;
        const std::uintptr_t at = address + have;
        if (at < address || VirtualQuery(reinterpret_cast<void*>(at), &info, sizeof info) == 0 ||
            info.State != MEM_COMMIT || !IsReadable(info.Protect)) {
            break;
        }
        const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
        if (end <= at) {  // the region reaches the top of the address space
            return wanted;
        }
        have = end - address;
    }
    return have < wanted ? have : wanted;
}

bool MemAccessor::isExecutable(std::uintptr_t address) noexcept {
    MEMORY_BASIC_INFORMATION info;
    return VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof info) != 0 && info.State == MEM_COMMIT &&
           IsReadable(info.Protect) && Allows(info.Protect, kExecutable);
}

bool MemAccessor::withinCacheLine(std::uintptr_t address, std::size_t size) noexcept {
    return size != 0 && (address % kCacheLine) + size <= kCacheLine;
}

bool MemAccessor::swapBytes(std::uintptr_t address, const std::uint8_t* expected, const std::uint8_t* desired,
                            std::size_t size) noexcept {
    if (!withinCacheLine(address, size)) {
        return false;
    }
    bool swapped = false;
    {
        WritableRange writable(address, size);
        swapped = writable.ok() && LockedCompareExchange(address, expected, desired, size);
    }
    flushCode(address, size);
    return swapped;
}

bool MemAccessor::writeBytes(std::uintptr_t address, const std::uint8_t* bytes, std::size_t size) noexcept {
    {
        WritableRange writable(address, size);
        if (!writable.ok()) {
            return false;
        }
        auto* destination = reinterpret_cast<volatile std::uint8_t*>(address);
        for (std::size_t i = 0; i < size; ++i) {
            destination[i] = bytes[i];
        }
    }
    flushCode(address, size);
    return true;
}

void MemAccessor::flushCode(std::uintptr_t address, std::size_t size) noexcept {
    FlushInstructionCache(GetCurrentProcess(), reinterpret_cast<void*>(address), size);
}

}  // namespace PLH
