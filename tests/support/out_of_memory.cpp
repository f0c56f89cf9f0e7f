/*
 * Runs the program with the allocation shim preloaded, telling it through the environment which
 * size to fail and where to leave its count.
 */
#include "support/out_of_memory.hpp"

#include <cstdio>
#include <fstream>

namespace vss::testing {

OutOfMemoryRun run_program_out_of_memory(const std::vector<std::string>& args, std::size_t size, const TempDir& dir,
                                         RunOptions options) {
    const std::string count_file = dir.join("failed-allocations");
    // A count from an earlier run in the same directory must not pass for this one's.
    std::remove(count_file.c_str());
    options.env["LD_PRELOAD"] = VSS_ALLOCATION_SHIM_PATH;
    options.env["VSS_FAIL_MALLOC_SIZE"] = std::to_string(size);
    options.env["VSS_FAILED_MALLOCS_OUT"] = count_file;
    OutOfMemoryRun ran{run_program(args, options)};
    // With no file to read, the count stays at its initial 0.
    std::ifstream in(count_file);
    in >> ran.failed_allocations;
    return ran;
}

bool allocations_can_fail() {
#if defined(__SANITIZE_ADDRESS__)
    return false;
#else
    return true;
#endif
}

}  // namespace vss::testing
