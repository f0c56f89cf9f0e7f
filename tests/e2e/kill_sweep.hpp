#pragma once
// One driver for every sweep that stops a run at each of its file-changing calls in turn
// and checks what that left: it chooses the points (SweepPoints, so that a sanitizer
// build's sample is chosen in one place), runs the stopped run at each, names the point in
// every failure, and stops at the first point that fails.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/sweep_points.hpp"
#include "support/crash_points.hpp"

namespace vss::testing {

// How a sweep ends.
enum class SweepEnd {
    // Past the log's calls too, until the first run that is not killed (a run that makes
    // more calls than the logged one is still swept); `finished` checks that run.
    first_finish,
    // At the log's last call; each point's run must be killed.
    every_call_kills,
    // At the log's last call; a point's run may end as it will (a swap, not a kill).
    every_call,
};

struct KillSweep {
    // The uninterrupted run's file-changing calls as run_program_logging_calls gives them;
    // point k is calls[k - 1].
    std::vector<std::string> calls{};
    // The points swept, ascending, the sample chosen of their own calls; none: every call
    // of the log (and, with SweepEnd::first_finish, on past it).
    std::vector<std::size_t> points{};
    // Of the points the sample chooses, those this sweep checks; none: all of them.
    std::function<bool(std::size_t k)> only{};
    // Whether a sanitizer build checks a sample of the points (false: a table of a few
    // chosen points checks every one in every build).
    bool sampled = true;
    // The sample's offset (sweep_offset of the scenario's name, or a fixed one).
    std::size_t offset = 0;
    // The share of the points this test checks, of a sweep dealt out over `shares` tests.
    std::size_t share = 0;
    std::size_t shares = 1;
    SweepEnd end = SweepEnd::first_finish;
    // What a point does to the run, for the notes: "kill", "swap" or "pause".
    std::string_view what = "kill";
    // Arranges the start and runs the change stopped at point k.
    std::function<RunResult(std::size_t k)> run_at{};
    // With SweepEnd::first_finish: checks the run that was not killed.
    std::function<void(const RunResult& run)> finished{};
};

namespace kill_sweep_detail {

// The calls the sample is chosen of: the log's, or those of the sweep's own points.
inline std::vector<std::string> candidate_calls(const KillSweep& sweep) {
    if (sweep.points.empty()) return sweep.calls;
    std::vector<std::string> calls;
    for (std::size_t k : sweep.points) calls.push_back(sweep.calls.at(k - 1));
    return calls;
}

// The kill point of the j-th candidate (from 1).
inline std::size_t point_of(const KillSweep& sweep, std::size_t j) {
    return sweep.points.empty() ? j : sweep.points[j - 1];
}

// Whether the j-th candidate (from 1) is checked by this sweep's share.
inline bool chosen(const KillSweep& sweep, const SweepPoints& sample, std::size_t j) {
    const bool dealt = sweep.sampled ? sample.checks(j, sweep.share, sweep.shares) : (j - 1) % sweep.shares == sweep.share;
    return dealt && (!sweep.only || sweep.only(point_of(sweep, j)));
}

}  // namespace kill_sweep_detail

// How many points of the log's this sweep checks (a share of a sanitizer build's sample may
// hold none).
inline std::size_t kill_points_dealt(const KillSweep& sweep) {
    const std::vector<std::string> calls = kill_sweep_detail::candidate_calls(sweep);
    const SweepPoints sample(calls, sweep.offset);
    std::size_t dealt = 0;
    for (std::size_t j = 1; j <= calls.size(); ++j) {
        if (kill_sweep_detail::chosen(sweep, sample, j)) ++dealt;
    }
    return dealt;
}

// Calls `at` with each point the sweep checks, in turn, each failure in it naming the point,
// until `at` answers false, fails or skips. For a sweep whose points each take more than one run.
inline void for_each_sweep_point(const KillSweep& sweep, const std::function<bool(std::size_t k)>& at) {
    const std::vector<std::string> calls = kill_sweep_detail::candidate_calls(sweep);
    const SweepPoints sample(calls, sweep.offset);
    if (sweep.sampled) std::cout << sample.note(sweep.what);
    const std::string done = sweep.what == "swap" ? "swapped" : sweep.what == "pause" ? "paused" : "killed";
    const bool failed_before = ::testing::Test::HasFailure();
    const bool bounded = sweep.end != SweepEnd::first_finish || !sweep.points.empty();
    for (std::size_t j = 1; !bounded || j <= calls.size(); ++j) {
        if (j >= 5000) {
            ADD_FAILURE() << "the change never finishes";
            return;
        }
        if (!kill_sweep_detail::chosen(sweep, sample, j)) continue;
        const std::size_t k = kill_sweep_detail::point_of(sweep, j);
        const std::string call = k <= sweep.calls.size() ? " (" + sweep.calls[k - 1] + ")" : " (past the logged calls)";
        SCOPED_TRACE(done + " at call " + std::to_string(k) + " of " + std::to_string(sweep.calls.size()) + call);
        const bool go_on = at(k);
        if (!go_on || ::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
        if (!failed_before && ::testing::Test::HasFailure()) return;
    }
}

// Runs the sweep; `check` looks at what the run stopped at point k left. The number of
// points checked (the finished run not counted).
inline int run_kill_sweep(const KillSweep& sweep, const std::function<void(std::size_t k, const RunResult& run)>& check) {
    int checked = 0;
    for_each_sweep_point(sweep, [&](std::size_t k) {
        const RunResult run = sweep.run_at(k);
        if (::testing::Test::HasFatalFailure()) return false;
        if (sweep.end == SweepEnd::first_finish && !crashed(run)) {
            if (sweep.finished) sweep.finished(run);
            return false;
        }
        if (sweep.end == SweepEnd::every_call_kills && !crashed(run)) {
            ADD_FAILURE() << "the run was not killed: status " << run.status << "\n" << run.out << run.err;
            return false;
        }
        ++checked;
        check(k, run);
        return true;
    });
    return checked;
}

}  // namespace vss::testing
