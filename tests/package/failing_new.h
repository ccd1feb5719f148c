#pragma once
// A replacement for operator new that fails when told to: for tests of what the package code does
// when memory runs out. Linked into a program, it replaces operator new for the whole program.
#include <atomic>
#include <cstddef>
#include <cstdint>

// -1: no failure planned. Otherwise the number of allocations that still succeed before one fails.
extern std::atomic<long> AllocationsBeforeFailure;
// Set by every allocation that was made to fail.
extern std::atomic<bool> FailureHappened;
// Every allocation larger than this fails, as one does when memory is nearly all taken, or when a
// 32-bit process finds no free range that large.
extern std::atomic<std::size_t> LargestAllocation;

// Runs body with the allocation numbered `failAt` failing; false when body made fewer allocations.
template <typename Body>
bool WithFailingAllocation(long failAt, Body&& body) {
    FailureHappened = false;
    AllocationsBeforeFailure = failAt;
    body();
    AllocationsBeforeFailure = -1;
    return FailureHappened;
}
