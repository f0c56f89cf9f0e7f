#pragma once
// Running the built program so that it ends abruptly at the k-th call that changes the
// file system (the crash shim, preloaded): for a crash at every such point in turn, run
// with k = 1, 2, ... until a run is no longer killed.

#include <cstddef>
#include <string>
#include <vector>

#include "support/run_program.hpp"

namespace vss::testing {

// The preloaded library's path.
std::string crash_shim_path();

// run_program with the shim preloaded and the crash point set (k >= 1). In a sanitizer
// build the sanitizer's runtime is told not to insist on coming first.
RunResult run_program_crashing_at(const std::vector<std::string>& args, std::size_t k, RunOptions options = {});

// Whether the run was ended by the shim rather than finishing.
bool crashed(const RunResult& result);

}  // namespace vss::testing
