#pragma once
// Timing for the Windows benchmarks: seconds from QueryPerformanceCounter, the median of rounds,
// per-call times of a body called with its call number, and the exports the benchmarks hook or call.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

inline double Now() {
    static const double ticksPerSecond = [] {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        return static_cast<double>(frequency.QuadPart);
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) / ticksPerSecond;
}

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Seconds per call of `body(i)` over one round of `calls` calls.
template <typename Body>
double PerCallSeconds(int calls, Body& body) {
    const double start = Now();
    for (int i = 0; i < calls; ++i) {
        body(i);
    }
    return (Now() - start) / calls;
}

// Seconds per call of `body(i)`: the median of `rounds` rounds of `calls` calls.
template <typename Body>
double MedianSeconds(int rounds, int calls, Body body) {
    std::vector<double> perCall;
    for (int r = 0; r < rounds; ++r) {
        perCall.push_back(PerCallSeconds(calls, body));
    }
    return Median(perCall);
}

// Seconds per call of each side: `rounds` rounds alternate `first` and `second`, `calls` calls each,
// and each side's figure is the median of its rounds.
template <typename First, typename Second>
std::pair<double, double> CompareMedians(int rounds, int calls, First first, Second second) {
    std::vector<double> firstTimes;
    std::vector<double> secondTimes;
    for (int r = 0; r < rounds; ++r) {
        firstTimes.push_back(PerCallSeconds(calls, first));
        secondTimes.push_back(PerCallSeconds(calls, second));
    }
    return {Median(firstTimes), Median(secondTimes)};
}

// The address of an export of a loaded module, 0 if there is none.
inline std::uintptr_t ExportAddress(const wchar_t* module, const char* name) {
    return reinterpret_cast<std::uintptr_t>(GetProcAddress(GetModuleHandleW(module), name));
}
