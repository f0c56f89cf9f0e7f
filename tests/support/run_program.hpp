#pragma once
// Runs the built program (or any executable) as a caller would: fork and exec with the
// given arguments, environment additions and working directory; captures standard output,
// standard error and the exit status.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vss::testing {

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;     // exit status, or -1 when killed by a signal
    int signal = 0;      // the signal that ended it, if any
};

// Where the program's standard output goes: captured into RunResult::out, to /dev/full
// (every write fails with ENOSPC), or nowhere (the descriptor is closed at exec).
enum class StandardOutput { captured, full_device, closed };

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
    // Run as this user and group (the test must be able to switch to them), without
    // supplementary groups.
    std::optional<std::pair<unsigned, unsigned>> as_user;
    // Run in a mount namespace of its own without /proc, as in a chroot or a sandbox (the
    // test must be allowed to make one: see without_proc_refusal). A child that cannot
    // leave /proc behind ends with status 125 without running.
    bool without_proc = false;
    // The child's limit of open descriptors (RLIMIT_NOFILE, both soft and hard), set
    // just before it execs the program.
    std::optional<unsigned> open_files_limit;
    StandardOutput standard_output = StandardOutput::captured;
};

// Why the built program cannot be run without /proc here (no private mount namespace for
// this process, or a program that does not start without it, as under a sanitizer
// runtime); empty where it can.
std::string without_proc_refusal();

RunResult run_program(const std::vector<std::string>& args, const RunOptions& options = {});

// Path of the built program.
std::string program_path();

// The program built from the fixture release table (never installed). Its linux/x86_64
// rows pin the stand-in programs below, with their real digests and lengths; run it with
// RunOptions::program.
std::string fixture_program_path();

// The program built from the archive fixture table (never installed): its linux/x86_64 rows
// pin archives that can never be installed, each holding a directory 65 levels below its
// version tree: 1.0.52 a gzip-compressed tar, 1.0.49 a zip, both naming deep/vesk as the
// program (archive_fixture_path gives their files).
std::string archive_fixture_program_path();
std::string archive_fixture_path(std::string_view version);

// The program built from the tar fixture table (never installed): its linux/x86_64 rows pin
// gzip-compressed tar archives that install, each holding the stand-in program of its
// version (below) as libexec/vesk, its entry point, beside a README (tar_fixture_path gives
// their files).
std::string tar_fixture_program_path();
std::string tar_fixture_path(std::string_view version);

// A program that runs the exposure switch of a prefix alone ("activate PREFIX VERSION
// SNAPSHOT_FILE"), for the crash tests.
std::string exposure_driver_path();

// The stand-in harness program of a pinned version ("1.0.52" or "1.0.49"): the exact
// bytes the fixture table's linux/x86_64 row names. It prints "vesk <version>", then
// "arg <word>" for each argument, then VESK_HOME=, VESK_DISABLE_AUTOUPDATER= and HOME=
// with their values or "(unset)", and exits with the status an argument --exit=N names.
std::string software_fixture_path(std::string_view version);

}  // namespace vss::testing
