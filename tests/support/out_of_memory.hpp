#pragma once
// Running the built program as though memory ran out on its worker threads (the
// allocation shim, preloaded): every allocation of one size made off the main thread
// fails, a size that only the chosen worker's buffer has. Only without a sanitizer, whose
// runtime stands in for the allocator (skip_unless_allocations_fail).

#include <cstddef>
#include <string>
#include <vector>

#include "core/software/prefix_tree.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing {

// The buffer a walk of a prefix or a stage reads files into, made once on each thread
// that walks one (the read size and the string's terminating zero).
inline constexpr std::size_t PREFIX_WALK_BUFFER = core::software::OBSERVATION_READ_SIZE + 1;
// The buffer a tree's files are hashed through, made once on each thread that hashes one
// (core/digest/sha256.cpp).
inline constexpr std::size_t DIGEST_BUFFER = 65'536;

struct OutOfMemoryRun {
    RunResult run;
    long failed_allocations = 0;
};

// run_program with the allocations of `size` bytes off the main thread failing; the count
// of those that failed is written in `dir`.
OutOfMemoryRun run_program_out_of_memory(const std::vector<std::string>& args, std::size_t size, const TempDir& dir,
                                         RunOptions options = {});

// Whether the shim can make the program's allocations fail in this build.
bool allocations_can_fail();

}  // namespace vss::testing
