// tool_system.h over POSIX: paths are bytes, reasons come from errno.
#include "tool_system.h"

#include "tool_system_internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void ThrowErrno() { throw SystemError(std::generic_category().message(errno)); }

// What FileReader compares to tell a change: the last modification and status change, to the
// nanosecond (a status change cannot be set back by anyone writing to the file).
void TimesOf(const struct stat& info, std::uint64_t (&times)[4]) {
    times[0] = static_cast<std::uint64_t>(info.st_mtim.tv_sec);
    times[1] = static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
    times[2] = static_cast<std::uint64_t>(info.st_ctim.tv_sec);
    times[3] = static_cast<std::uint64_t>(info.st_ctim.tv_nsec);
}

// Closes a descriptor on every way out.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// SIGQUIT too: it is an interrupt from the keyboard (Ctrl-\), whose core dump helps no translator.
constexpr int InterruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The temporary file being written, for the signal handler, which may only read it atomically.
std::atomic<const char*> TemporaryPath{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

// Holds the interrupt signals back while a temporary file is made or renamed and TemporaryPath set,
// so that the handler never finds a file that is not registered or a name that is already gone.
class InterruptsHeldBack {
public:
    InterruptsHeldBack() {
        sigset_t signals;
        sigemptyset(&signals);
        for (int signal : InterruptSignals) {
            sigaddset(&signals, signal);
        }
        pthread_sigmask(SIG_BLOCK, &signals, &previous_);
    }
    InterruptsHeldBack(const InterruptsHeldBack&) = delete;
    InterruptsHeldBack& operator=(const InterruptsHeldBack&) = delete;
    ~InterruptsHeldBack() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};

extern "C" void RemoveTemporaryFileAndEnd(int signal) {
    if (const char* path = TemporaryPath.load()) {
        unlink(path);
    }
    // End as the signal would have ended the process, so that the shell sees an interrupt.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

namespace {

// Not held up by a pipe that nobody writes to: FileReader refuses it.
int OpenToRead(const fs::path& path) { return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }

// What stands at a path, a link followed, and the size of a file there.
EntryKind KindOf(const fs::path& path, std::optional<std::uint64_t>& size) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return EntryKind::Missing;
        }
        if (errno == ELOOP) {
            return EntryKind::LinkLoop;
        }
        ThrowErrno();
    }
    if (S_ISREG(info.st_mode)) {
        size = static_cast<std::uint64_t>(info.st_size);
        return EntryKind::File;
    }
    return S_ISDIR(info.st_mode) ? EntryKind::Folder : EntryKind::Other;
}

}  // namespace

FileReader::FileReader(const fs::path& path) : handle_(OpenToRead(path)) {
    if (handle_ < 0) {
        ThrowErrno();
    }
    Descriptor file{static_cast<int>(handle_)};  // closed unless every check passes
    struct stat info {};
    if (fstat(file.fd, &info) != 0) {
        ThrowErrno();
    }
    if (!S_ISREG(info.st_mode)) {
        throw SystemError(NotAFile);
    }
    if (fcntl(file.fd, F_SETFL, fcntl(file.fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        ThrowErrno();
    }
    size_ = static_cast<std::uint64_t>(info.st_size);
    TimesOf(info, times_);
    file.fd = -1;
}

FileReader::~FileReader() { close(static_cast<int>(handle_)); }

std::size_t FileReader::Read(std::span<std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = read(static_cast<int>(handle_), bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            ThrowErrno();
        }
        if (count == 0) {
            break;
        }
        done += static_cast<std::size_t>(count);
    }
    return done;
}

void FileReader::Rewind() {
    if (lseek(static_cast<int>(handle_), 0, SEEK_SET) != 0) {
        ThrowErrno();
    }
}

void FileReader::CheckOpens(const fs::path& path) {
    const Descriptor file{OpenToRead(path)};
    if (file.fd < 0) {
        ThrowErrno();
    }
}

bool FileReader::ChangedSinceOpen() const {
    struct stat info {};
    if (fstat(static_cast<int>(handle_), &info) != 0) {
        ThrowErrno();
    }
    std::uint64_t times[4];
    TimesOf(info, times);
    return static_cast<std::uint64_t>(info.st_size) != size_ || !std::equal(times, times + 4, times_);
}

EntryKind KindOf(const fs::path& path) {
    std::optional<std::uint64_t> size;
    return KindOf(path, size);
}

std::vector<FolderEntry> ListFolder(const fs::path& folder) {
    std::vector<FolderEntry> entries;
    std::error_code error;
    for (fs::directory_iterator walk(folder, error), end; !error && walk != end; walk.increment(error)) {
        const fs::path& path = walk->path();
        const bool link = fs::is_symlink(walk->symlink_status(error));
        FolderEntry& entry = entries.emplace_back(FolderEntry{path.filename(), EntryKind::Missing, std::nullopt});
        entry.kind = KindOf(path, entry.size);
        if (link) {
            entry.kind = LinkKind(entry.kind);
        }
    }
    if (error) {
        throw SystemError(error.message());
    }
    return entries;
}

bool IsLink(const fs::path& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

fs::path FinalPath(const fs::path& path) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), std::free);
    if (!resolved) {
        ThrowErrno();
    }
    return fs::path(resolved.get());
}

fs::path AbsolutePath(const fs::path& path) { return fs::absolute(path); }

fs::path PlainPath(const fs::path& path) { return path; }

bool SameFile(const fs::path& a, const fs::path& b) {
    struct stat first {}, second {};
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

bool HeldOpenElsewhere(const fs::path&) { return false; }

bool UnnamedTemporaryFiles = true;

TemporaryFile::TemporaryFile(const fs::path& target) : target_(target), path_(TemporaryPathFor(target)), handle_(-1) {
    // Without a name: nothing is left behind however the process ends. File systems that cannot make
    // such a file, and kernels that do not know O_TMPFILE, say so by these errors.
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    errno = EOPNOTSUPP;
    const int unnamed = UnnamedTemporaryFiles ? open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666) : -1;
    if (unnamed >= 0) {
        handle_ = unnamed;
        named_ = false;
        return;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        ThrowErrno();
    }
    const InterruptsHeldBack heldBack;
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        ThrowErrno();
    }
    handle_ = fd;
    TemporaryPath = path_.c_str();
}

TemporaryFile::~TemporaryFile() {
    if (handle_ >= 0) {
        close(static_cast<int>(handle_));
    }
    if (!committed_ && named_) {
        const InterruptsHeldBack heldBack;
        unlink(path_.c_str());
        TemporaryPath = nullptr;
    }
}

void TemporaryFile::Write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t count = write(static_cast<int>(handle_), bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            ThrowErrno();
        }
        bytes = bytes.subspan(static_cast<std::size_t>(count));
    }
}

void TemporaryFile::Rewind() {
    if (lseek(static_cast<int>(handle_), 0, SEEK_SET) != 0) {
        ThrowErrno();
    }
}

void TemporaryFile::Commit() {
    // A full disk may show only when the data reaches it: before the rename, not after.
    if (fsync(static_cast<int>(handle_)) != 0) {
        ThrowErrno();
    }
    const InterruptsHeldBack heldBack;
    if (!named_) {
        // A name is linked in only now, and renamed over the target at once: no call links a file over
        // an existing name. Linking an open descriptor needs a privilege; its /proc name does not.
        const std::string descriptor = "/proc/self/fd/" + std::to_string(handle_);
        if (linkat(static_cast<int>(handle_), "", AT_FDCWD, path_.c_str(), AT_EMPTY_PATH) != 0 &&
            linkat(AT_FDCWD, descriptor.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            ThrowErrno();
        }
        named_ = true;
        TemporaryPath = path_.c_str();
    }
    const int closed = close(static_cast<int>(handle_));
    handle_ = -1;
    if (closed != 0) {
        ThrowErrno();
    }
    if (rename(path_.c_str(), target_.c_str()) != 0) {
        ThrowErrno();
    }
    TemporaryPath = nullptr;
    committed_ = true;
}

void RemoveTemporaryFilesOnInterrupt() {
    // A write beyond a limit on file sizes then fails with EFBIG, which is reported (and the temporary
    // file removed) like a full disk, rather than ending the process where it stands.
    std::signal(SIGXFSZ, SIG_IGN);
    for (int signal : InterruptSignals) {
        struct sigaction action {};
        sigaction(signal, nullptr, &action);
        if (action.sa_handler == SIG_IGN) {
            continue;  // started to ignore it (nohup, a background job): keep ignoring it
        }
        action.sa_handler = RemoveTemporaryFileAndEnd;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(signal, &action, nullptr);
    }
}

std::string ShellQuoted(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string_view("'\\''") : std::string_view(&c, 1);
    }
    return quoted + "'";
}

void WriteText(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }
