#pragma once
// The library file a package is made for: a package's keys come from the digest of all its bytes,
// so a package opens only with the very file it was made for, which must be a 32-bit Windows DLL.
#include <botan/secmem.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The master secret a library file gives: the digest of all its bytes. (WritePackage and ListPackage
// also require the file to be a 32-bit Windows DLL.)
Botan::secure_vector<std::uint8_t> MasterSecretOf(const std::filesystem::path& library);
// The bytes of a library file, refused unless it is a 32-bit Windows DLL.
std::vector<std::uint8_t> ReadLibraryDll(const std::filesystem::path& library);
// Why these bytes are not a 32-bit Windows DLL, or nothing when they are one: what a package is made
// for must be one.
std::optional<std::string> WhyNotWindowsDll(std::span<const std::uint8_t> bytes);
// The headers of a 32-bit Windows DLL and then body: a stand-in library that tests and benchmarks
// make packages for.
std::vector<std::uint8_t> StandInLibrary(std::span<const std::uint8_t> body);
