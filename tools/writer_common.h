#pragma once
// What every part of the package writer shares: its error, and the words of its messages for
// files, sizes and paths given on the command line.
#include "tool_system.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// A failure for the person running the tool: what failed, on which file, and why (in the system's
// words where the system gave a reason).
struct PackageWriterError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Content that ended before the size it was read for: a file that shrank while it was read. What()
// says so; the caller names the file.
struct ContentChanged : PackageWriterError {
    using PackageWriterError::PackageWriterError;
};
// The words for content that ended after `read` of its `size` bytes.
std::string EndedEarly(std::uint64_t read, std::uint64_t size);

// A relative path (UTF-8, "/" separators) or a pattern in single quotes, for a message; control
// characters and bytes that are not UTF-8 as \xNN.
std::string Shown(std::string_view relative);
// A size for the translator in MiB: "1,024 MiB" when whole, else to a hundredth, rounded as asked.
// Needs are rounded up and what can be had down, so that a need above a limit never shows as equal.
enum class Rounding { Down, Up };
std::string MibText(std::uint64_t size, Rounding rounding);

// What stands at a path given on the command line (what: "package", "output"); what cannot be told
// fails with its reason.
EntryKind KindOfGiven(const std::filesystem::path& path, const std::string& what);
// A folder given on the command line (what: "input folder", "output folder") must be one.
void RequireFolder(const std::filesystem::path& path, const std::string& what);

// Why a file, read to its end (`read` bytes of it), is no longer what it was when it was opened, or
// nothing when it is the same: it ended early, it holds more, or it was written to.
std::optional<std::string> WhyChanged(FileReader& file, std::uint64_t read);

// A file that the writer cannot hold in one buffer is refused before it is read (what: "input
// file"; shown: its name as the message gives it).
void RefuseTooLarge(std::uint64_t size, const std::string& what, const std::string& shown);
