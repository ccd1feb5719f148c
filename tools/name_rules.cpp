/*
 * Checks a relative path name by name for what Windows would change or refuse before the game's
 * CreateFileA sees it. WhyGameCannotOpen walks the "/"-separated names in order and returns the
 * first reason found. Only the last name is handed to DeviceNamed, which matches the stem before
 * the first dot, with trailing spaces dropped and letters upper-cased, against the device names.
 * The whole path's UTF-16 length is checked after that, and the code-page rule comes last.
 */
#include "name_rules.h"

#include "package/package_reader.h"
#include "path_chars.h"
#include "path_text.h"
#include "writer_common.h"

#include <algorithm>
#include <iterator>

std::optional<std::string> DeviceNamed(std::string_view name) {
    // With no dot, find gives npos and the whole name is the stem; "Com1 .log" gives "Com1 ", then
    // "Com1" once the loop drops the space.
    std::string_view stem = name.substr(0, name.find('.'));
    while (stem.ends_with(' ')) {
        stem.remove_suffix(1);
    }
    std::string device(stem);
    // Only ASCII letters are upper-cased, so the bytes of multibyte UTF-8 characters, such as the
    // superscripts, stay as they are for the comparison below.
    std::transform(device.begin(), device.end(), device.begin(), [](char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c;
    });
    constexpr std::string_view Devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    // COM and LPT take a digit, or a superscript one, two or three (U+00B9, U+00B2, U+00B3).
    constexpr std::string_view Numbered[] = {"COM", "LPT"};
    constexpr std::string_view Superscripts[] = {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};
    const std::string_view text = device;
    const bool named = std::find(std::begin(Devices), std::end(Devices), text) != std::end(Devices);
    // "COM7" matches by its four characters and a digit, and "LPT\xC2\xB2" by its fourth and fifth
    // bytes together. "COM10" matches neither way.
    const bool numbered =
        text.size() >= 4 && std::find(std::begin(Numbered), std::end(Numbered), text.substr(0, 3)) != std::end(Numbered) &&
        ((text.size() == 4 && text[3] >= '0' && text[3] <= '9') ||
         std::find(std::begin(Superscripts), std::end(Superscripts), text.substr(3)) != std::end(Superscripts));
    if (named || numbered) {
        return device;
    }
    return std::nullopt;
}

std::optional<std::string> WhyGameCannotOpen(std::string_view relativePath) {
    // A game at the root of a drive has the shortest folder, "C:\": its absolute paths, which must
    // fit in 259 characters, leave 256 for the path below it.
    constexpr std::size_t LongestRelativePath = MaxPathLength - 1 - 3;
    std::string_view rest = relativePath;
    while (true) {
        const std::size_t slash = rest.find('/');
        // At the last name, find gives npos and substr takes all that is left.
        const std::string_view name = rest.substr(0, slash);
        const std::string quoted = Shown(name);
        if (name.ends_with('.')) {
            return quoted + " ends in a dot, which Windows drops from a path";
        }
        if (name.ends_with(' ')) {
            return quoted + " ends in a space, which Windows drops from a path";
        }
        if (name.find('\\') != std::string_view::npos) {
            return quoted + " holds a backslash, which the game's paths take for a folder separator";
        }
        if (name.find(':') != std::string_view::npos) {
            return quoted + " holds a colon, which the game's paths take for a drive or a stream";
        }
        if (const std::size_t at = name.find_first_of("<>\"|?*"); at != std::string_view::npos) {
            return quoted + " holds '" + name[at] + "', which Windows allows in no file name";
        }
        // The test c > 0 leaves out NUL. Where char is signed, it also leaves out the bytes of
        // multibyte characters.
        if (const auto control = std::find_if(name.begin(), name.end(), [](char c) { return c > 0 && c < 0x20; });
            control != name.end()) {
            return quoted + " holds the control character U+" + Hex(static_cast<unsigned char>(*control), 4) +
                   ", which Windows allows in no file name";
        }
        if (slash == std::string_view::npos) {
            // Only the last name of a path is taken for a device.
            if (const std::optional<std::string> device = DeviceNamed(name)) {
                return quoted + " is a device name: Windows opens the device " + *device + " in its place";
            }
            break;
        }
        rest.remove_prefix(slash + 1);
    }
    // The length is counted in UTF-16 units, not UTF-8 bytes, so a name of accented letters counts
    // one per letter.
    if (const std::size_t length = Utf16Length(relativePath); length > LongestRelativePath) {
        return "it is " + std::to_string(length) + " characters long, and no game folder leaves room for more than " +
               std::to_string(LongestRelativePath) + " below it";
    }
    return WhyNoCodePageGives(relativePath);
}
