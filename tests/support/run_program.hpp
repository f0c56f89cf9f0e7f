#pragma once
// Runs the built program (or any executable) as a caller would: fork and exec with the
// given arguments, environment additions and working directory; captures standard output,
// standard error and the exit status.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vss::testing {

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;     // exit status, or -1 when killed by a signal
    int signal = 0;      // the signal that ended it, if any
};

struct RunOptions {
    std::map<std::string, std::string> env;  // set (added to or replacing the inherited ones)
    std::vector<std::string> unset_env;      // removed from the inherited environment
    std::optional<std::string> cwd;
    std::optional<std::string> stdin_text;   // none: standard input is /dev/null
    std::string program;                     // empty: the built vesk-setup-system
    int timeout_seconds = 60;
    // Called with the child's process id before the child execs the program (which keeps
    // that id), for fixtures that must name the process.
    std::function<void(int pid)> before_exec;
};

RunResult run_program(const std::vector<std::string>& args, const RunOptions& options = {});

// Path of the built program.
std::string program_path();

}  // namespace vss::testing
