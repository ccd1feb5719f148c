#pragma once
// Paths as text, on every platform in UTF-8: for path keys, manifest paths and messages. A path's own
// form is bytes on POSIX (UTF-8 by convention, though a name may hold any byte but '/' and NUL) and
// UTF-16 units on Windows (where a name may hold an unpaired surrogate).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The UTF-8 text of a path, or nothing when its own form is not valid UTF-8 or UTF-16.
std::optional<std::string> Utf8Of(const std::filesystem::path& path);
// A path from UTF-8 text (a command-line argument; on POSIX its bytes are taken as they are).
std::filesystem::path PathOfUtf8(std::string_view text);
// The path in single quotes, for a message; what is not valid text is written as \xNN (a byte) or
// \uNNNN (a UTF-16 unit), so that every name can be told, and a control character as \xNN.
std::string Quoted(const std::filesystem::path& path);
// UTF-8 text for a message: a control character (which would act on the terminal, or hide) and a
// byte that is not valid UTF-8 written as \xNN.
std::string Escaped(std::string_view text);

// A value in so many upper-case hexadecimal digits.
std::string Hex(unsigned value, int digits);

// UTF-8 to UTF-16 units; an invalid sequence becomes U+FFFD.
std::u16string Utf16Of(std::string_view utf8);
// UTF-16 units to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf8OfUnits(std::u16string_view units);
// UTF-8 to characters; an invalid sequence becomes U+FFFD.
std::u32string CharsOf(std::string_view utf8);
// Characters to UTF-8.
std::string Utf8OfChars(std::u32string_view chars);
// The number of UTF-16 units the UTF-8 text takes (as Windows counts a path's length).
std::size_t Utf16Length(std::string_view utf8);
