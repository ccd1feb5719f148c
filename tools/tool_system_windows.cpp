// tool_system.h over Win32: every file is opened by its wide name, reasons come from GetLastError
// in the system's own words.
#include "tool_system.h"

#include "path_text.h"
#include "tool_system_internal.h"

#include <windows.h>

#include <algorithm>

namespace fs = std::filesystem;

namespace {

std::string ReasonFor(DWORD error) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
        0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::u16string text(buffer, buffer + length);
    LocalFree(buffer);
    while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n' || text.back() == u'.')) {
        text.pop_back();
    }
    return text.empty() ? "system error " + std::to_string(error) : Utf8OfUnits(text);
}

[[noreturn]] void ThrowLastError() { throw SystemError(ReasonFor(GetLastError())); }

HANDLE HandleOf(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// The \\?\ form of a path, which Win32 passes on without parsing it: no device names ("nul.txt" is
// that file, not the device NUL), no dots or spaces dropped from the end of a name, no MAX_PATH
// limit. Such a path must be absolute, with backslashes and "." and ".." folded. The last name is
// kept out of GetFullPathNameW (behind fs::absolute), which turns "data\nul.txt" into "\\.\nul".
std::wstring VerbatimPath(const fs::path& path) {
    if (path.native().starts_with(LR"(\\?\)")) {
        return path.native();
    }
    std::error_code error;
    const fs::path folder = path.parent_path();
    const fs::path full = path.is_absolute()  ? path
                          : folder.empty() ? fs::current_path(error) / path
                                           : fs::absolute(folder, error) / path.filename();
    std::wstring text = full.lexically_normal().native();
    std::replace(text.begin(), text.end(), L'/', L'\\');
    return text.starts_with(LR"(\\)") ? LR"(\\?\UNC\)" + text.substr(2) : LR"(\\?\)" + text;
}

// The path as Win32 takes it: as given, unless it is too long for that (MAX_PATH characters, less
// the room a folder's "\*" and an 8.3 name take).
std::wstring Win32Path(const fs::path& path) {
    constexpr std::size_t Longest = MAX_PATH - 12;
    return path.native().size() < Longest ? path.native() : VerbatimPath(path);
}

// Opens what a path leads to (links followed), files and folders alike, only to ask about it.
HANDLE OpenToAsk(const fs::path& path) {
    return CreateFileW(Win32Path(path).c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

EntryKind KindOfAttributes(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::Folder
           : (attributes & FILE_ATTRIBUTE_DEVICE) != 0  ? EntryKind::Other
                                                        : EntryKind::File;
}

// Closes a handle on every way out.
struct Handle {
    HANDLE handle;
    ~Handle() {
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
};

// The temporary file being written, for the console control handler, which runs on a thread of its
// own. The handler takes the lock and never gives it back: the process ends without making or
// renaming another file.
SRWLOCK TemporaryLock = SRWLOCK_INIT;
const wchar_t* TemporaryPath = nullptr;

BOOL WINAPI RemoveTemporaryFileOnControl(DWORD) {
    AcquireSRWLockExclusive(&TemporaryLock);
    // Opened with FILE_SHARE_DELETE: the name goes now, the file when the process ends.
    if (TemporaryPath != nullptr) {
        DeleteFileW(TemporaryPath);
    }
    // Ended here with the status Windows' own handler gives (Wine's gives 0, as if the run had
    // succeeded), and without running the destructors of a program that is still at work.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    return TRUE;
}

// Marks a file to be deleted once its last handle is closed, as the system closes a process's handles
// however it ends, or takes the mark back.
bool MarkForDeletion(HANDLE file, bool mark) {
    FILE_DISPOSITION_INFO disposition{static_cast<BOOLEAN>(mark)};
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
}

// The size and times of an open file, as FileReader compares them to tell a change.
void StampOf(HANDLE file, std::uint64_t& size, std::uint64_t (&times)[4]) {
    LARGE_INTEGER length{};
    FILE_BASIC_INFO basic{};
    if (!GetFileSizeEx(file, &length) || !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
        ThrowLastError();
    }
    size = static_cast<std::uint64_t>(length.QuadPart);
    times[0] = static_cast<std::uint64_t>(basic.LastWriteTime.QuadPart);
    times[1] = static_cast<std::uint64_t>(basic.ChangeTime.QuadPart);
}

// Shared for reading only: no other program writes to the file while it is read. Deleting or
// renaming it leaves what is read as it was.
HANDLE OpenToRead(const fs::path& path) {
    return CreateFileW(VerbatimPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

}  // namespace

FileReader::FileReader(const fs::path& path) : handle_(reinterpret_cast<std::intptr_t>(OpenToRead(path))) {
    Handle file{HandleOf(handle_)};  // closed unless every check passes
    if (file.handle == INVALID_HANDLE_VALUE) {
        ThrowLastError();
    }
    if (GetFileType(file.handle) != FILE_TYPE_DISK) {
        throw SystemError(NotAFile);
    }
    StampOf(file.handle, size_, times_);
    file.handle = INVALID_HANDLE_VALUE;
}

FileReader::~FileReader() { CloseHandle(HandleOf(handle_)); }

std::size_t FileReader::Read(std::span<std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD count = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        if (!ReadFile(HandleOf(handle_), bytes.data() + done, chunk, &count, nullptr)) {
            ThrowLastError();
        }
        if (count == 0) {
            break;
        }
        done += count;
    }
    return done;
}

void FileReader::Rewind() {
    if (!SetFilePointerEx(HandleOf(handle_), LARGE_INTEGER{}, nullptr, FILE_BEGIN)) {
        ThrowLastError();
    }
}

void FileReader::CheckOpens(const fs::path& path) {
    // A handle's first question costs as much again as its open under Wine: none is asked.
    const Handle file{OpenToRead(path)};
    if (file.handle == INVALID_HANDLE_VALUE) {
        ThrowLastError();
    }
}

bool FileReader::ChangedSinceOpen() const {
    std::uint64_t size = 0;
    std::uint64_t times[4]{};
    StampOf(HandleOf(handle_), size, times);
    return size != size_ || !std::equal(times, times + 4, times_);
}

EntryKind KindOf(const fs::path& path) {
    const Handle file{OpenToAsk(path)};
    BY_HANDLE_FILE_INFORMATION information{};
    if (file.handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME) {
            return EntryKind::Missing;
        }
        if (error == ERROR_CANT_RESOLVE_FILENAME) {
            return EntryKind::LinkLoop;
        }
        throw SystemError(ReasonFor(error));
    }
    if (GetFileType(file.handle) != FILE_TYPE_DISK) {
        return EntryKind::Other;
    }
    if (!GetFileInformationByHandle(file.handle, &information)) {
        ThrowLastError();
    }
    return KindOfAttributes(information.dwFileAttributes);
}

std::vector<FolderEntry> ListFolder(const fs::path& folder) {
    std::vector<FolderEntry> entries;
    WIN32_FIND_DATAW data;
    const HANDLE find = FindFirstFileExW(Win32Path(folder / L"*").c_str(), FindExInfoBasic, &data,
                                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) {
            return entries;  // the root of a drive has no "." to find
        }
        ThrowLastError();
    }
    do {
        const std::wstring_view name = data.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        // Other reparse points (cloud placeholders, deduplicated files) are the files themselves.
        // Wine shows a Unix link as a reparse point without a tag.
        const DWORD tag = data.dwReserved0;
        const bool link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                          (tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT || tag == 0);
        if (link) {
            entries.push_back({fs::path(name), LinkKind(KindOf(folder / name)), std::nullopt});
            continue;
        }
        const std::uint64_t size = std::uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow;
        EntryKind kind = KindOfAttributes(data.dwFileAttributes);
        // Wine lists a pipe as an empty file; only an open tells them apart.
        if (kind == EntryKind::File && size == 0) {
            kind = KindOf(folder / name);
        }
        entries.push_back({fs::path(name), kind, size});
    } while (FindNextFileW(find, &data));
    const DWORD error = GetLastError();
    FindClose(find);
    if (error != ERROR_NO_MORE_FILES) {
        throw SystemError(ReasonFor(error));
    }
    return entries;
}

bool IsLink(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(Win32Path(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

fs::path FinalPath(const fs::path& path) {
    const Handle file{OpenToAsk(path)};
    if (file.handle == INVALID_HANDLE_VALUE) {
        ThrowLastError();
    }
    std::wstring text(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(file.handle, text.data(), static_cast<DWORD>(text.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) {
            ThrowLastError();
        }
        if (length < text.size()) {
            text.resize(length);
            return fs::path(text);  // in the \\?\ form
        }
        text.resize(length);
    }
}

fs::path AbsolutePath(const fs::path& path) {
    return path.native().starts_with(LR"(\\?\)") ? path : fs::absolute(path);
}

fs::path PlainPath(const fs::path& path) {
    const std::wstring& text = path.native();
    if (text.starts_with(LR"(\\?\UNC\)")) {
        return fs::path(LR"(\\)" + text.substr(8));
    }
    return text.starts_with(LR"(\\?\)") ? fs::path(text.substr(4)) : path;
}

bool SameFile(const fs::path& a, const fs::path& b) {
    const Handle first{OpenToAsk(a)};
    const Handle second{OpenToAsk(b)};
    BY_HANDLE_FILE_INFORMATION one{}, other{};
    return first.handle != INVALID_HANDLE_VALUE && second.handle != INVALID_HANDLE_VALUE &&
           GetFileInformationByHandle(first.handle, &one) && GetFileInformationByHandle(second.handle, &other) &&
           one.dwVolumeSerialNumber == other.dwVolumeSerialNumber && one.nFileIndexHigh == other.nFileIndexHigh &&
           one.nFileIndexLow == other.nFileIndexLow;
}

bool HeldOpenElsewhere(const fs::path& path) {
    // Asked as the rename that replaces it opens it: for deletion, every sharing granted.
    const Handle file{CreateFileW(Win32Path(path).c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    if (file.handle != INVALID_HANDLE_VALUE) {
        return false;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION) {
        return true;
    }
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        return false;  // gone since: nothing to replace
    }
    throw SystemError(ReasonFor(error));
}

TemporaryFile::TemporaryFile(const fs::path& target)
    : target_(Win32Path(target)),
      path_(Win32Path(TemporaryPathFor(target))),
      handle_(reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE)) {
    AcquireSRWLockExclusive(&TemporaryLock);
    const HANDLE file = CreateFileW(path_.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = GetLastError();
    if (file != INVALID_HANDLE_VALUE) {
        TemporaryPath = path_.c_str();
        // Where the file system cannot mark it, the removals by name still hold.
        marked_ = MarkForDeletion(file, true);
    }
    ReleaseSRWLockExclusive(&TemporaryLock);
    if (file == INVALID_HANDLE_VALUE) {
        throw SystemError(ReasonFor(error));
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
}

TemporaryFile::~TemporaryFile() {
    if (HandleOf(handle_) != INVALID_HANDLE_VALUE) {
        CloseHandle(HandleOf(handle_));
    }
    if (!committed_) {
        AcquireSRWLockExclusive(&TemporaryLock);
        DeleteFileW(path_.c_str());
        TemporaryPath = nullptr;
        ReleaseSRWLockExclusive(&TemporaryLock);
    }
}

void TemporaryFile::Write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD count = 0;
        if (!WriteFile(HandleOf(handle_), bytes.data(), chunk, &count, nullptr)) {
            ThrowLastError();
        }
        bytes = bytes.subspan(count);
    }
}

void TemporaryFile::Rewind() {
    if (!SetFilePointerEx(HandleOf(handle_), LARGE_INTEGER{}, nullptr, FILE_BEGIN)) {
        ThrowLastError();
    }
}

void TemporaryFile::Commit() {
    // A full disk may show only when the data reaches it: before the rename, not after.
    if (!FlushFileBuffers(HandleOf(handle_))) {
        ThrowLastError();
    }
    if (marked_ && !MarkForDeletion(HandleOf(handle_), false)) {
        ThrowLastError();
    }
    const BOOL closed = CloseHandle(HandleOf(handle_));
    handle_ = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
    if (!closed) {
        ThrowLastError();
    }
    AcquireSRWLockExclusive(&TemporaryLock);
    const BOOL moved = MoveFileExW(path_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    const DWORD error = GetLastError();
    if (moved) {
        TemporaryPath = nullptr;
        committed_ = true;
    }
    ReleaseSRWLockExclusive(&TemporaryLock);
    if (!moved) {
        throw SystemError(ReasonFor(error));
    }
}

void RemoveTemporaryFilesOnInterrupt() { SetConsoleCtrlHandler(RemoveTemporaryFileOnControl, TRUE); }

std::string ShellQuoted(std::string_view text) { return std::string("\"").append(text).append("\""); }

void WriteText(std::FILE* stream, std::string_view text) {
    const HANDLE handle = GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) {
        std::fwrite(text.data(), 1, text.size(), stream);
        return;
    }
    std::fflush(stream);
    const std::u16string units = Utf16Of(text);
    // In pieces: older consoles refuse one write of much more than 64 KiB. A piece never ends
    // between the two units of a surrogate pair.
    for (std::size_t at = 0; at < units.size();) {
        std::size_t count = std::min<std::size_t>(units.size() - at, 8192);
        if (at + count < units.size() && units[at + count - 1] >= 0xD800 && units[at + count - 1] < 0xDC00) {
            --count;
        }
        DWORD written = 0;
        if (!WriteConsoleW(handle, units.data() + at, static_cast<DWORD>(count), &written, nullptr)) {
            return;
        }
        at += count;
    }
}
