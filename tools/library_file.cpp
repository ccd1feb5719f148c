#include "library_file.h"

#include "package/crypto.h"
#include "package/package_format.h"
#include "path_text.h"
#include "tool_system.h"
#include "writer_common.h"

#include <algorithm>
#include <cstdio>

namespace fs = std::filesystem;

namespace {

// Reads a whole file for the writer: what fails says what the file was ("library file", "input
// file"), which one, and why.
std::vector<std::uint8_t> ReadFileFor(const fs::path& path, const std::string& what, const std::string& shown) {
    try {
        FileReader file(path);
        RefuseTooLarge(file.Size(), what, shown);
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.Size()));
        if (const std::optional<std::string> why = WhyChanged(file, file.Read(bytes))) {
            throw PackageWriterError(what + " " + shown + " changed while it was being read: " + *why);
        }
        return bytes;
    } catch (const SystemError& error) {
        throw PackageWriterError("cannot read " + what + " " + shown + ": " + error.what());
    }
}

// The library file's bytes; what is not a file is refused before it is read (a pipe could be read
// forever).
std::vector<std::uint8_t> ReadLibrary(const fs::path& library) {
    std::optional<EntryKind> kind;
    try {
        kind = KindOf(library);
    } catch (const SystemError&) {
        // Reading it below says why.
    }
    if (kind == EntryKind::Folder) {
        throw PackageWriterError("library file " + Quoted(library) + " is a folder: give the DLL file itself");
    }
    if (kind == EntryKind::Other) {
        throw PackageWriterError("library file " + Quoted(library) + " is a pipe or a device, not a file");
    }
    return ReadFileFor(library, "library file", Quoted(library));
}

}  // namespace

// The bytes of the library a package is made or read for, which must be a 32-bit Windows DLL: a
// package made for any other file would never open in the game.
std::vector<std::uint8_t> ReadLibraryDll(const fs::path& library) {
    std::vector<std::uint8_t> bytes = ReadLibrary(library);
    if (const std::optional<std::string> why = WhyNotWindowsDll(bytes)) {
        throw PackageWriterError("library file " + Quoted(library) + " is not a 32-bit Windows DLL: " + *why);
    }
    return bytes;
}

Botan::secure_vector<std::uint8_t> MasterSecretOf(const fs::path& library) { return HashBytes(ReadLibrary(library)); }

std::optional<std::string> WhyNotWindowsDll(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t PeOffsetAt = 0x3C, CoffSize = 24;
    constexpr std::uint16_t MachineX86 = 0x14C, DllFlag = 0x2000, Pe32Magic = 0x10B;
    if (bytes.empty()) {
        return "it is empty";
    }
    if (bytes.size() < PeOffsetAt + 4 || bytes[0] != 'M' || bytes[1] != 'Z') {
        return "it does not begin as a Windows program file does (MZ)";
    }
    const std::uint32_t pe = LoadLE32(&bytes[PeOffsetAt]);
    if (pe > bytes.size() || bytes.size() - pe < CoffSize + 2 || LoadLE32(&bytes[pe]) != 0x4550) {
        return "it has no PE header";
    }
    const auto le16 = [&](std::size_t at) { return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8); };
    if (const std::uint16_t machine = le16(pe + 4); machine != MachineX86) {
        char code[8];
        std::snprintf(code, sizeof code, "0x%04X", unsigned{machine});
        return machine == 0x8664 ? std::string("it is a 64-bit DLL") : "it is not for x86 (machine " + std::string(code) + ")";
    }
    if ((le16(pe + 22) & DllFlag) == 0) {
        return "it is a program, not a DLL";
    }
    if (le16(pe + CoffSize) != Pe32Magic) {
        return "it is not a 32-bit (PE32) image";
    }
    return std::nullopt;
}

std::vector<std::uint8_t> StandInLibrary(std::span<const std::uint8_t> body) {
    constexpr std::size_t HeadersSize = 0x40 + 24 + 0xE0;
    std::vector<std::uint8_t> dll(HeadersSize + body.size(), 0);
    dll[0] = 'M';
    dll[1] = 'Z';
    StoreLE32(&dll[0x3C], 0x40);
    StoreLE32(&dll[0x40], 0x4550);                 // "PE\0\0"
    dll[0x44] = 0x4C, dll[0x45] = 0x01;            // x86
    dll[0x54] = 0xE0;                              // size of the optional header
    dll[0x56] = 0x02, dll[0x57] = 0x21;            // executable, 32-bit words, DLL
    dll[0x58] = 0x0B, dll[0x59] = 0x01;            // PE32
    std::copy(body.begin(), body.end(), dll.begin() + HeadersSize);
    return dll;
}
