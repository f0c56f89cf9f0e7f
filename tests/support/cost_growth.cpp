/*
 * Times a piece of work on the steady clock and compares its fastest runs at two sizes: 2 ms at n
 * and 17 ms at 8n give 8.5.
 */
#include "support/cost_growth.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace vss::testing {

std::int64_t time_nanos(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

double eightfold_growth(std::size_t n, const std::function<std::int64_t(std::size_t n)>& timed) {
    std::int64_t small = std::numeric_limits<std::int64_t>::max();
    std::int64_t large = small;
    for (int i = 0; i < 3; ++i) {
        small = std::min(small, timed(n));
        large = std::min(large, timed(8 * n));
    }
    // The floor of 1 prevents a division by zero when the small run measures as 0.
    return static_cast<double>(large) / static_cast<double>(std::max<std::int64_t>(small, 1));
}

}  // namespace vss::testing
