#include "package/virtual_files.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <utility>

#include "package/entry_data.h"
#include "package/package_reader.h"
#include "package/path_keys.h"
#include "runtime/base/caller_memory.h"
#include "runtime/base/hook_calls.h"
#include "runtime/base/init_order.h"
#include "runtime/base/trampolines.h"

VORNIDE_INIT(PlaceVirtualHandles) std::map<HANDLE, std::unique_ptr<VirtualFile>> VirtualHandles;
std::mutex VirtualHandlesMutex;
thread_local bool InsideCreateFileHook = false;

namespace {

// How many open virtual files have a handle value in each bucket. Read without the lock, so that
// a call on a real handle (every ReadFile the game makes on its own files) usually skips the table
// altogether; written under VirtualHandlesMutex. A virtual value's count is raised before the
// value is handed out and lowered only after it has left the table.
constexpr std::size_t HandleBucketCount = 1024;
std::array<std::atomic<std::uint32_t>, HandleBucketCount> VirtualHandleBuckets;

std::atomic<std::uint32_t>& BucketOf(HANDLE handle) {
    // Kernel handle values are multiples of 4.
    return VirtualHandleBuckets[(reinterpret_cast<std::uintptr_t>(handle) >> 2) % HandleBucketCount];
}

bool MayBeVirtual(HANDLE handle) {
    return BucketOf(handle).load(std::memory_order_acquire) != 0;
}

// Reserved handle values of closed virtual files, kept for the next open: reserving a kernel
// object costs a round trip to the kernel (to the server, under Wine), which would cost an open
// more than the whole of the rest of its work. A kept value stays protected from closing, so a
// game that closes a virtual handle twice cannot free it. Guarded by VirtualHandlesMutex.
constexpr std::size_t SpareHandleLimit = 32;
std::array<HANDLE, SpareHandleLimit> SpareHandleValues;
std::size_t SpareHandleCount = 0;

// How long unload waits for VirtualHandlesMutex.
constexpr ULONGLONG EmptyLockWaitMilliseconds = 1000;

// A handle value for a new virtual file: a kept one, or a new unnamed event protected from
// closing. Null when the system has no handle to give. Never called under VirtualHandlesMutex.
HANDLE ReserveHandleValue() {
    {
        std::lock_guard<std::mutex> lock(VirtualHandlesMutex);
        if (SpareHandleCount != 0) {
            return SpareHandleValues[--SpareHandleCount];
        }
    }
    // Signalled, as a file handle with no I/O under way is, should the game ever wait on it.
    HANDLE value = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    if (value != nullptr) {
        SetHandleInformation(value, HANDLE_FLAG_PROTECT_FROM_CLOSE, HANDLE_FLAG_PROTECT_FROM_CLOSE);
    }
    return value;
}

// Gives a reserved value back to the system through the real CloseHandle (never through the hook).
// Never called under VirtualHandlesMutex.
void ReleaseHandleValue(HANDLE value) {
    SetHandleInformation(value, HANDLE_FLAG_PROTECT_FROM_CLOSE, 0);
    RealFunction(pfnCloseHandle, &CloseHandle)(value);
}

// Keeps a value for reuse if there is room. Called under VirtualHandlesMutex.
bool KeepHandleValue(HANDLE value) {
    if (SpareHandleCount == SpareHandleLimit) {
        return false;
    }
    SpareHandleValues[SpareHandleCount++] = value;
    return true;
}

// Puts a value that never reached the table back, keeping or releasing it.
void ReturnHandleValue(HANDLE value) {
    bool kept;
    {
        std::lock_guard<std::mutex> lock(VirtualHandlesMutex);
        kept = KeepHandleValue(value);
    }
    if (!kept) {
        ReleaseHandleValue(value);
    }
}

// The thread's last-error code, put back when the scope ends: the virtual roads of the hooks set
// none of their own, whatever the calls they make set on the way.
class LastErrorKeeper {
public:
    LastErrorKeeper() : saved_(GetLastError()) {}
    ~LastErrorKeeper() { SetLastError(saved_); }
    LastErrorKeeper(const LastErrorKeeper&) = delete;
    LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;
    void Replace(DWORD code) { saved_ = code; }

private:
    DWORD saved_;
};

// Marks the thread as inside HookCreateFileA until the hook returns, on every way out.
struct InsideCreateFileScope {
    InsideCreateFileScope() { InsideCreateFileHook = true; }
    ~InsideCreateFileScope() { InsideCreateFileHook = false; }
    InsideCreateFileScope(const InsideCreateFileScope&) = delete;
    InsideCreateFileScope& operator=(const InsideCreateFileScope&) = delete;
};

// Runs serve on the virtual file behind a handle, under VirtualHandlesMutex from the lookup to the
// end of its work; empty when the handle is not virtual (the lock is then already released).
template <typename Serve>
auto ServeVirtualFile(HANDLE handle, Serve serve) -> std::optional<decltype(serve(std::declval<VirtualFile&>()))> {
    if (!MayBeVirtual(handle)) {
        return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(VirtualHandlesMutex);
    const auto found = VirtualHandles.find(handle);
    if (found == VirtualHandles.end()) {
        return std::nullopt;
    }
    return serve(*found->second);
}

DWORD RefuseSeek(DWORD code) {
    SetLastError(code);
    return INVALID_SET_FILE_POINTER;
}

// SetFilePointer on a virtual file. Called under VirtualHandlesMutex.
DWORD SeekVirtualFile(VirtualFile& file, LONG distance, const LONG* distanceHigh, DWORD moveMethod) {
    if (distanceHigh != nullptr && *distanceHigh != 0) {
        return RefuseSeek(ERROR_INVALID_PARAMETER);
    }
    std::int64_t target;
    switch (moveMethod) {
        case FILE_BEGIN: target = distance; break;
        case FILE_CURRENT: target = static_cast<std::int64_t>(file.position) + distance; break;
        case FILE_END: target = static_cast<std::int64_t>(file.data->size()) + distance; break;
        default: return RefuseSeek(ERROR_INVALID_PARAMETER);
    }
    if (target < 0) {
        return RefuseSeek(ERROR_NEGATIVE_SEEK);
    }
    // The position is 32 bits wide, and without a high part the caller could not be told the rest.
    if (target > static_cast<std::int64_t>(UINT32_MAX)) {
        return RefuseSeek(ERROR_INVALID_PARAMETER);
    }
    file.position = static_cast<std::uint32_t>(target);
    if (file.position == INVALID_SET_FILE_POINTER) {
        // A valid position that reads like the failure value; the code tells them apart.
        SetLastError(NO_ERROR);
    }
    return file.position;
}

// The bytes that one read of a virtual file takes: `count` from `start`. The file's position has already moved
// past them.
struct TakenBytes {
    std::shared_ptr<std::vector<std::uint8_t>> data;
    std::uint32_t start = 0;
    DWORD count = 0;
};

// ReadFile on a virtual file; empty when the handle is not virtual. The position moves under VirtualHandlesMutex,
// and the bytes are copied into the caller's buffer, which need not be writable, with nothing locked.
std::optional<BOOL> ReadVirtualFile(HANDLE handle, void* buffer, DWORD asked, DWORD* countOut,
                                    const OVERLAPPED* overlapped) {
    const auto taken = ServeVirtualFile(handle, [&](VirtualFile& file) -> std::optional<TakenBytes> {
        if (overlapped != nullptr) {
            return std::nullopt;
        }
        const std::size_t size = file.data->size();
        const std::size_t left = file.position < size ? size - file.position : 0;
        TakenBytes bytes{file.data, file.position, static_cast<DWORD>(std::min<std::size_t>(asked, left))};
        file.position += bytes.count;
        return bytes;
    });
    if (!taken) {
        return std::nullopt;
    }
    if (!*taken) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    const TakenBytes& bytes = **taken;
    if (bytes.count != 0 &&
        (buffer == nullptr || !CopyToCallerMemory(buffer, bytes.data->data() + bytes.start, bytes.count))) {
        // What the real ReadFile answers for a buffer it cannot write: nothing read, the position where it was
        // (unless another read or a seek has moved it since).
        ServeVirtualFile(handle, [&](VirtualFile& file) {
            if (file.position == bytes.start + bytes.count) {
                file.position = bytes.start;
            }
            return true;
        });
        if (countOut != nullptr) {
            *countOut = 0;
        }
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    if (countOut != nullptr) {
        *countOut = bytes.count;
    }
    return TRUE;
}

}  // namespace

HANDLE OpenVirtualFile(const Digest32& key) noexcept {
    LastErrorKeeper lastError;
    if (PackageIndex.empty()) {
        return INVALID_HANDLE_VALUE;
    }
    // The entry's bytes are fetched before VirtualHandlesMutex is taken: the fetch holds the entry
    // data lock, and its reads of the package pass through HookReadFile.
    std::shared_ptr<std::vector<std::uint8_t>> bytes;
    try {
        bytes = GetPackageEntryData(key);
    } catch (...) {
    }
    if (!bytes) {
        return INVALID_HANDLE_VALUE;
    }
    HANDLE value = ReserveHandleValue();
    if (value == nullptr) {
        lastError.Replace(GetLastError());
        return INVALID_HANDLE_VALUE;
    }
    try {
        auto file = std::make_unique<VirtualFile>();
        file->data = std::move(bytes);
        std::lock_guard<std::mutex> lock(VirtualHandlesMutex);
        VirtualHandles.emplace(value, std::move(file));
        BucketOf(value).fetch_add(1, std::memory_order_release);
    } catch (...) {
        ReturnHandleValue(value);
        lastError.Replace(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    return value;
}

void EmptyVirtualHandles() noexcept {
    // When the process ends, Windows stops every other thread before the library is detached, and
    // one may have been stopped inside a hook, holding the lock for good. The wait is bounded: the
    // table is then left as it is, and the end of the process takes the values with it.
    std::unique_lock<std::mutex> lock(VirtualHandlesMutex, std::defer_lock);
    const ULONGLONG deadline = GetTickCount64() + EmptyLockWaitMilliseconds;
    while (!lock.try_lock()) {
        if (GetTickCount64() >= deadline) {
            return;
        }
        Sleep(1);
    }
    std::map<HANDLE, std::unique_ptr<VirtualFile>> files;
    files.swap(VirtualHandles);
    const std::array<HANDLE, SpareHandleLimit> spare = SpareHandleValues;
    const std::size_t spareCount = std::exchange(SpareHandleCount, 0);
    for (auto& bucket : VirtualHandleBuckets) {
        bucket.store(0, std::memory_order_release);
    }
    lock.unlock();

    // The values of files still open are not given back: the game may still close or read one, and the
    // system would by then have handed the value to another object, the game's own files among them. They
    // stay reserved, and protected from closing, for the life of the process: such a late call fails with
    // ERROR_INVALID_HANDLE. The spares were never the game's.
    files.clear();
    for (std::size_t i = 0; i < spareCount; ++i) {
        ReleaseHandleValue(spare[i]);
    }
}

namespace {

// The answer to an open made outside the hook's own work: the handle it is served with, or nothing when the
// call goes to the real function. `lastError` is the code the caller is to see: the caller's own on every
// road but the ones that fail here.
std::optional<HANDLE> ServeOpen(LPCSTR fileName, DWORD desiredAccess, DWORD creationDisposition,
                                DWORD& lastError) noexcept {
    if (fileName == nullptr || (desiredAccess & GENERIC_WRITE) != 0 || creationDisposition != OPEN_EXISTING) {
        return std::nullopt;
    }
    std::optional<Digest32> key;
    try {
        key = ResolveAnsiPackageKey(fileName);
    } catch (...) {
        // Out of memory: whether the path is packaged cannot be told, and opening the file on disk
        // could hand the game an untranslated file among translated ones.
        lastError = ERROR_NOT_ENOUGH_MEMORY;
        return INVALID_HANDLE_VALUE;
    }
    if (!key) {
        return std::nullopt;
    }
    SetLastError(lastError);
    const HANDLE handle = OpenVirtualFile(*key);
    lastError = GetLastError();
    return handle;
}

}  // namespace

// A call on anything but a virtual file leaves the library before the real function runs: it is passed on
// (runtime/base/hook_calls.h).

extern "C" HookDecision WINAPI DecideCreateFileA(HookFrame*, LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD,
                                                 LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition, DWORD,
                                                 HANDLE) noexcept {
    // Taken before anything else: a thread's first touch of InsideCreateFileHook, and the path
    // conversions, leave codes of their own. The real function starts from the caller's code, and a
    // virtual open leaves it as it was. It is set last, once the flag is cleared again.
    DWORD lastError = GetLastError();
    std::optional<HANDLE> served;
    if (!InsideCreateFileHook) {
        InsideCreateFileScope inside;
        served = ServeOpen(lpFileName, dwDesiredAccess, dwCreationDisposition, lastError);
    }
    SetLastError(lastError);
    return served ? ServedWith(*served) : PassOnTo(RealFunction(pfnCreateFileA, &CreateFileA));
}
VORNIDE_HOOK(HookCreateFileA, DecideCreateFileA, 28);

extern "C" HookDecision WINAPI DecideSetFilePointer(HookFrame*, HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                                                    DWORD dwMoveMethod) noexcept {
    const auto served = ServeVirtualFile(hFile, [&](VirtualFile& file) {
        return SeekVirtualFile(file, lDistanceToMove, lpDistanceToMoveHigh, dwMoveMethod);
    });
    return served ? ServedWith(*served) : PassOnTo(RealFunction(pfnSetFilePointer, &SetFilePointer));
}
VORNIDE_HOOK(HookSetFilePointer, DecideSetFilePointer, 16);

extern "C" HookDecision WINAPI DecideReadFile(HookFrame*, HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) noexcept {
    const auto served = ReadVirtualFile(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped);
    return served ? ServedWith(*served) : PassOnTo(RealFunction(pfnReadFile, &ReadFile));
}
VORNIDE_HOOK(HookReadFile, DecideReadFile, 20);

extern "C" HookDecision WINAPI DecideCloseHandle(HookFrame*, HANDLE hObject) noexcept {
    if (MayBeVirtual(hObject)) {
        std::unique_ptr<VirtualFile> file;
        bool kept = false;
        {
            std::lock_guard<std::mutex> lock(VirtualHandlesMutex);
            const auto found = VirtualHandles.find(hObject);
            if (found != VirtualHandles.end()) {
                file = std::move(found->second);
                VirtualHandles.erase(found);
                BucketOf(hObject).fetch_sub(1, std::memory_order_release);
                kept = KeepHandleValue(hObject);
            }
        }
        if (file) {
            if (!kept) {
                LastErrorKeeper lastError;
                ReleaseHandleValue(hObject);
            }
            return ServedWith(TRUE);
        }
    }
    return PassOnTo(RealFunction(pfnCloseHandle, &CloseHandle));
}
VORNIDE_HOOK(HookCloseHandle, DecideCloseHandle, 4);
