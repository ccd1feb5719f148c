#pragma once
// Where the process's other threads are running: what unhooking needs to know before the code a thread
// might still be on (a trampoline, a hook's own code) can go away.
#include <cstdint>
#include <optional>
#include <vector>

namespace hooking {

// The instruction pointer of every other thread of the process, each read while that one thread is
// briefly suspended: one thread at a time, and nothing is allocated and no lock is taken while it is.
// A thread that cannot be suspended (it is ending) is left out. Empty optional: the threads could not be
// listed.
std::optional<std::vector<std::uintptr_t>> OtherThreadPositions();

}  // namespace hooking
