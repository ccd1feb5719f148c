#pragma once
// The game's memory as a hook reads and writes it, which need not be readable or writable: the platform's own
// functions answer such memory with a failure rather than a fault (or read no further than they need), and so
// must a hook. A hook that cannot read what the game gave it leaves the call to the platform.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

// Both copies answer false where they fault; they take no lock, so a fault leaves nothing held.

// Copies `size` bytes to `destination`; false when part of it cannot be written (the bytes before the fault may have
// been written). It runs on every read of a virtual file and asks nothing first (under Wine the question costs more
// than a read of a few KiB): a buffer that cannot be written faults, and the copy answers false.
bool CopyToCallerMemory(void* destination, const void* source, std::size_t size) noexcept;

// Copies `size` bytes of the game's from `source`; false when part of them cannot be read. It first asks the memory
// manager, which touches nothing, and reads nothing that is not committed readable memory or that is a guard page
// (a read would use the guard up: the platform meets it as it would without the library). So no exception is raised
// for such memory, and the game's vectored exception handlers (a crash reporter's, a protection's) see none where the
// platform raises none; only memory that goes away between the question and the copy faults.
bool CopyFromCallerMemory(void* destination, const void* source, std::size_t size) noexcept;

// Reads the game's NUL-terminated text at `text` up to its NUL or `limit` units, whichever comes first, as the
// platform reads a text that it cuts at a length of its own (a face name) or reads whole, and nothing past that:
// each piece read goes to `take(const Char* units, std::size_t count)`. False when part of it cannot be read.
template <typename Char, typename Take>
bool ReadCallerText(const Char* text, std::size_t limit, Take take) {
    // Readable memory comes in pages: a piece read at once never goes past the end of the page it starts in,
    // except for the one unit that a page end may cut in two.
    constexpr std::size_t PageSize = 4096;
    Char piece[256];
    for (const Char* at = text; limit > 0;) {
        const std::size_t toPageEnd = PageSize - reinterpret_cast<std::uintptr_t>(at) % PageSize;
        const std::size_t units =
            std::min({std::max<std::size_t>(1, toPageEnd / sizeof(Char)), std::size(piece), limit});
        if (!CopyFromCallerMemory(piece, at, units * sizeof(Char))) {
            return false;
        }
        const Char* const end = std::find(piece, piece + units, Char{});
        take(static_cast<const Char*>(piece), static_cast<std::size_t>(end - piece));
        if (end != piece + units) {
            break;
        }
        at += units;
        limit -= units;
    }
    return true;
}
