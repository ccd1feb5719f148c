#pragma once
// What the package writer asks of the operating system, with the system's own reason when it fails:
// one implementation over POSIX (tool_system_posix.cpp), one over Win32 (tool_system_windows.cpp),
// where every file is opened by its wide name, paths of MAX_PATH characters and more included. Text
// given and returned is UTF-8.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A file operation that failed; what() is the system's reason ("No space left on device"). The
// caller adds what it was doing and to which file.
struct SystemError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A file on disk open for reading in pieces. A pipe or a device is refused at once rather than read
// (which could wait forever or never end). On Windows the file is opened by the \\?\ form of its
// full path, which Win32 passes on as it is: a name such as "nul.txt" opens that file, never the
// device NUL; and other programs cannot open it for writing while it is open (nor is it opened while
// one has it open for writing). Throws SystemError.
class FileReader {
public:
    explicit FileReader(const std::filesystem::path& path);
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    ~FileReader();

    std::uint64_t Size() const { return size_; }  // when it was opened
    // Fills bytes from where the last read ended; fewer bytes only at the end of the file.
    std::size_t Read(std::span<std::uint8_t> bytes);
    void Rewind();  // the next Read starts at the beginning again
    // Whether the file's size or times are no longer what they were when it was opened: it was written
    // to since. (Where a file system keeps times in coarse ticks, a write within the tick of the open
    // can pass unseen, and so can a write through a shared memory mapping to pages already dirty, which
    // changes no time at all; on Windows no other program opens it for writing while it is open here.)
    bool ChangedSinceOpen() const;

    // Opens the file as a FileReader does and closes it again, asking it nothing: whether it can be
    // read now (another program may hold it, the user may not be allowed to). Throws SystemError.
    static void CheckOpens(const std::filesystem::path& path);

private:
    std::intptr_t handle_;  // a file descriptor, or a Windows HANDLE
    std::uint64_t size_ = 0;
    std::uint64_t times_[4]{};  // when it was opened: its last write and last change, as the system keeps them
};

// What stands at a path. A link is a symbolic link, or on Windows also a junction. A link loop is a
// link that leads, through others, back to itself.
enum class EntryKind { Missing, File, Folder, Other, LinkToFile, LinkToFolder, LinkToNothing, LinkLoop };

// What stands at a path, a link taken for what it leads to (File, Folder, Other, Missing, or
// LinkLoop when it leads nowhere). Throws SystemError when that cannot be told.
EntryKind KindOf(const std::filesystem::path& path);

struct FolderEntry {
    std::filesystem::path name;
    EntryKind kind;  // a link is told apart from what it leads to
    // Of a file, its size as the listing tells it without opening it: on Windows not for a link.
    std::optional<std::uint64_t> size;
};
// The entries of a folder, without "." and "..". Throws SystemError.
std::vector<FolderEntry> ListFolder(const std::filesystem::path& folder);

// Whether the path is itself a link (what it leads to aside). On Windows under Wine, a link to nothing
// is not seen at all.
bool IsLink(const std::filesystem::path& path);
// The absolute path of the file or folder a path leads to, every link followed. Throws SystemError.
std::filesystem::path FinalPath(const std::filesystem::path& path);
// The path made absolute; on Windows a path already in the \\?\ form is kept as it is (the standard
// library would read it as relative to the current drive).
std::filesystem::path AbsolutePath(const std::filesystem::path& path);
// The path as a program is given it: on Windows without the \\?\ prefix (\\?\UNC\ as \\); the same
// path elsewhere.
std::filesystem::path PlainPath(const std::filesystem::path& path);

// Whether the system opens a device in place of a file of some names (CON, LPT1, "nul.txt"): Windows
// does, for a path not in the \\?\ form.
#ifdef _WIN32
inline constexpr bool NamesOpenDevices = true;
#else
inline constexpr bool NamesOpenDevices = false;
#endif

// Whether another program has the file open so that it cannot be replaced now: on Windows, opened
// without sharing deletion (as the library holds its package while the game runs); never elsewhere,
// where a rename replaces a file that is open. Throws SystemError when the system refuses its
// replacement for another reason.
bool HeldOpenElsewhere(const std::filesystem::path& path);

// Whether two paths lead to one file or folder (through links, other spellings, letter case); false
// when either cannot be opened.
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b);

// A new file beside target that Commit puts in target's place at once (a rename); until then target
// is untouched. Natively the file has no name until Commit (O_TMPFILE, where the file system allows
// it), so that it goes with the process however that ends, SIGKILL included; elsewhere, and on
// Windows, it has a temporary name beside target, removed when the object goes uncommitted and,
// once RemoveTemporaryFilesOnInterrupt has run, when the process is interrupted. On Windows it is
// marked for deletion until Commit, so that it goes with the process however that ends (killed;
// under Wine also by SIGTERM, SIGHUP or a file-size limit). Throws SystemError.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::filesystem::path& target);
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile();

    void Write(std::span<const std::uint8_t> bytes);
    void Rewind();  // the next Write goes to the start of the file
    void Commit();

private:
    std::filesystem::path target_;
    std::filesystem::path path_;
    std::intptr_t handle_;  // a file descriptor, or a Windows HANDLE
    bool committed_ = false;
    bool marked_ = false;  // Windows: marked for deletion
    bool named_ = true;    // false while the file has no name (O_TMPFILE)
};

#ifndef _WIN32
// Whether a temporary file is made without a name where the file system allows it; tests turn it off
// to reach the named way that other file systems take.
extern bool UnnamedTemporaryFiles;
#endif

// From now on an interrupt (SIGINT, SIGTERM, SIGHUP or SIGQUIT; on Windows the console's Ctrl-C,
// Ctrl-Break or close) removes the temporary file being written, if any, and ends the process as the
// interrupt would have (by the signal; on Windows with STATUS_CONTROL_C_EXIT). A limit on file sizes (SIGXFSZ)
// fails the write that meets it instead of ending the process.
void RemoveTemporaryFilesOnInterrupt();

// The text as one argument for the platform's shell, for a command that a message gives to paste:
// on Windows in double quotes (cmd.exe takes single quotes as part of the text; no file name holds a
// double quote there), elsewhere in single quotes, a single quote within written '\''.
std::string ShellQuoted(std::string_view text);

// Writes UTF-8 text to stdout or stderr: on a Windows console as wide text, so that every character
// shows whatever the console's code page; elsewhere as the UTF-8 bytes.
void WriteText(std::FILE* stream, std::string_view text);
