// Timing for the benchmarks: the median of repeated runs after a warm-up, and the aims a benchmark prints,
// which make it exit non-zero when one is missed.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace bench {

// The median time in seconds of `reps` runs of `fn` (after one warm-up run).
inline double median_seconds(int reps, const std::function<void()>& fn) {
    fn();
    std::vector<double> times;
    for (int i = 0; i < reps; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// How many of the aims printed so far were missed.
inline int& aims_missed() {
    static int missed = 0;
    return missed;
}

// Records one aim: "met", or "MISSED" (counted) for the line that prints it.
inline const char* aim(bool met) {
    if (!met)
        ++aims_missed();
    return met ? "met" : "MISSED";
}

// The exit code of a benchmark whose work ran: 1 when an aim was missed (said on standard error), else 0.
inline int aims_exit_code() {
    if (aims_missed() == 0)
        return 0;
    std::fprintf(stderr, "%d aim(s) missed\n", aims_missed());
    return 1;
}

}  // namespace bench
