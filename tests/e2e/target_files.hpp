#pragma once
// What a change leaves in a target for the user, as the end-to-end sweeps compare it, and
// the calls of a run to kill one at.

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "support/crash_points.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing {

inline const std::string STATE_DIR = ".vesk-setup-system";
inline const std::string STATE_FILE = "QUARN-VESK-PROVIDER.json";

// A sanitizer build starts each process many times slower; the sweeps that run the program
// at every kill or swap point check every twenty-fifth one there (the first one included),
// beside the points every kind of call and every phase's edges need (sweep_points.hpp), the
// normal build every one. The sweeps are most of the sanitizer pass's time.
#ifdef __SANITIZE_ADDRESS__
inline constexpr std::size_t SWEEP_POINT_STRIDE = 25;
#else
inline constexpr std::size_t SWEEP_POINT_STRIDE = 1;
#endif

// Names each test of a sweep shared out in shards, for INSTANTIATE_TEST_SUITE_P over the
// pair (scenario, shard): "<scenario>_shard<n>".
struct SweepShardName {
    template <class Info>
    std::string operator()(const Info& info) const {
        return std::get<0>(info.param).name + "_shard" + std::to_string(std::get<1>(info.param));
    }
};

// The target's entries (as snapshot_tree gives them) without the state directory and the
// provider state file, whose contents differ from run to run.
inline std::map<std::string, std::string> target_files(const std::string& target) {
    std::map<std::string, std::string> tree = snapshot_tree(target);
    std::erase_if(tree, [&](const auto& e) {
        return e.first == STATE_DIR || e.first.starts_with(STATE_DIR + "/") || e.first == STATE_FILE;
    });
    return tree;
}

// The calls an uninterrupted run of `words` makes (run_program_logging_calls), made on
// `target` copied to `saved` first and put back from there after, so that the same run can
// then be killed at one of them.
inline std::vector<std::string> calls_of_a_run_put_back(const std::vector<std::string>& words, const std::string& target,
                                                        const std::string& saved, const RunOptions& options) {
    copy_tree(target, saved);
    std::vector<std::string> calls;
    const RunResult logged = run_program_logging_calls(words, calls, options);
    EXPECT_EQ(logged.status, 0) << logged.out << logged.err;
    remove_tree(target);
    copy_tree(saved, target);
    remove_tree(saved);
    return calls;
}

}  // namespace vss::testing
