/*
 * Builds the message texts and command-line checks that the package writer shares: quoted relative
 * paths, MiB sizes, what stands at a given path, and whether a file changed while it was read.
 * Failures are thrown as PackageWriterError, naming the path and adding the system's reason.
 * WhyChanged only describes a change and leaves throwing to its caller.
 */
#include "writer_common.h"

#include "package/package_format.h"
#include "path_text.h"

namespace fs = std::filesystem;

std::string Shown(std::string_view relative) { return std::string("'").append(Escaped(relative)).append("'"); }

std::string MibText(std::uint64_t size, Rounding rounding) {
    constexpr std::uint64_t MiB = 1 << 20;
    // Hundredths of a MiB, rounded up when asked by adding MiB-1 before dividing. One byte over 1
    // MiB gives 101 (shown "1.01 MiB") rounded up and 100 ("1.00 MiB") rounded down.
    const std::uint64_t hundredths = (size * 100 + (rounding == Rounding::Up ? MiB - 1 : 0)) / MiB;
    // Appended a character at a time: GCC 12 warns wrongly of overlapping copies in insert and in +.
    const std::string digits = std::to_string(hundredths / 100);
    std::string text;
    for (std::size_t at = 0; at < digits.size(); ++at) {
        // Puts a comma before each group of three digits counted from the right, so 1024 becomes
        // "1,024".
        if (at > 0 && (digits.size() - at) % 3 == 0) {
            text += ',';
        }
        text += digits[at];
    }
    // Only an exact multiple of a MiB shows no fraction. Any other size shows two digits, so 5
    // hundredths reads ".05".
    if (size % MiB != 0) {
        const std::uint64_t fraction = hundredths % 100;
        text.append(fraction < 10 ? ".0" : ".").append(std::to_string(fraction));
    }
    text.append(" MiB");
    return text;
}

EntryKind KindOfGiven(const fs::path& path, const std::string& what) {
    try {
        return KindOf(path);
    } catch (const SystemError& error) {
        throw PackageWriterError("cannot use " + what + " " + Quoted(path) + ": " + error.what());
    }
}

void RequireFolder(const fs::path& path, const std::string& what) {
    switch (KindOfGiven(path, what)) {
        case EntryKind::Folder:
            return;
        case EntryKind::Missing:
            throw PackageWriterError(what + " " + Quoted(path) + " does not exist");
        default:
            throw PackageWriterError(what + " " + Quoted(path) + " is not a folder");
    }
}

std::string EndedEarly(std::uint64_t read, std::uint64_t size) {
    return "it ended after " + std::to_string(read) + " of the " + std::to_string(size) +
           " bytes it had when it was opened";
}

std::optional<std::string> WhyChanged(FileReader& file, std::uint64_t read) {
    // A file shorter than its opened size is reported first. Only a full read goes on to probe for
    // one more byte.
    if (read < file.Size()) {
        return EndedEarly(read, file.Size());
    }
    std::uint8_t more = 0;
    // Any byte readable past the opened size means the file grew.
    if (file.Read({&more, 1}) != 0) {
        return "it holds more than the " + std::to_string(file.Size()) + " bytes it had when it was opened";
    }
    // Asked last, so that a change in length is the reason given when both apply.
    if (file.ChangedSinceOpen()) {
        return "it was written to while it was read";
    }
    return std::nullopt;
}

void RefuseTooLarge(std::uint64_t size, const std::string& what, const std::string& shown) {
    // Only sizes strictly above MaxBufferSize are refused; a size equal to it passes.
    if (size > MaxBufferSize) {
        throw PackageWriterError(what + " " + shown + " is 2 GiB or larger");
    }
}
