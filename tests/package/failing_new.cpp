/*
 * Defines the counters declared in failing_new.h and sends every scalar and array new through one
 * check; every delete uses std::free to match the malloc behind new.
 */
#include "failing_new.h"

#include <cstdlib>
#include <new>

std::atomic<long> AllocationsBeforeFailure{-1};
std::atomic<bool> FailureHappened{false};
std::atomic<std::size_t> LargestAllocation{SIZE_MAX};

namespace {

void* Allocate(std::size_t size) {
    long left = AllocationsBeforeFailure.load();
    // The loop decrements atomically only while the counter is non-negative, so left is the value
    // this allocation took: 0 makes it fail and leaves the counter at -1, after which nothing
    // fails unless it exceeds LargestAllocation.
    while (left >= 0 && !AllocationsBeforeFailure.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0 || size > LargestAllocation) {
        FailureHappened = true;
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
