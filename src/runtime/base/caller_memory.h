#pragma once
// Writing into memory that the game handed to a hook, which need not be writable: the platform's own
// functions answer such a buffer with ERROR_NOACCESS rather than a fault, and so must a hook that serves the
// call itself.
#include <cstddef>

// Copies `size` bytes to `destination`; false when part of it cannot be written (the bytes before the fault
// may have been written). Takes no lock, so a fault leaves nothing held.
bool CopyToCallerMemory(void* destination, const void* source, std::size_t size) noexcept;
