#include "support/crash_points.hpp"

#include <signal.h>

#include <cstdlib>

namespace vss::testing {

std::string crash_shim_path() { return VSS_CRASH_SHIM_PATH; }

RunResult run_program_crashing_at(const std::vector<std::string>& args, std::size_t k, RunOptions options) {
    options.env["LD_PRELOAD"] = crash_shim_path();
    options.env["VSS_CRASH_AT"] = std::to_string(k);
    std::string asan = "verify_asan_link_order=0";
    if (const char* inherited = std::getenv("ASAN_OPTIONS")) asan = std::string(inherited) + ":" + asan;
    options.env["ASAN_OPTIONS"] = asan;
    return run_program(args, options);
}

bool crashed(const RunResult& result) { return result.signal == SIGKILL; }

}  // namespace vss::testing
