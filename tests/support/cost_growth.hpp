#pragma once
// How a cost grows with its input, measured without holding it to a time the machine must
// meet: the same work at n and at 8n in one run, and only the ratio of their times counts.
// A cost linear in n gives about 8, one that grows with n squared about 64; the limit
// between them leaves room for a machine that is busy with other work meanwhile.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vss::testing {

inline constexpr double LINEAR_GROWTH_LIMIT = 24;

// The nanoseconds one call of `run` takes.
std::int64_t time_nanos(const std::function<void()>& run);

// t(8n) / t(n), where `timed(n)` prepares the work at n, runs it and gives the time of the
// run alone (time_nanos). The sizes take turns, three runs each, and the fastest run of
// each counts: a pause of the machine during one run does not.
double eightfold_growth(std::size_t n, const std::function<std::int64_t(std::size_t n)>& timed);

}  // namespace vss::testing
