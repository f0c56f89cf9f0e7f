#pragma once
// Running the built program so that it ends abruptly at the k-th call that changes the
// file system (the crash shim, preloaded): for a crash at every such point in turn, run
// with k = 1, 2, ... until a run is no longer killed.

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.hpp"

namespace vss::testing {

// The preloaded library's path.
std::string crash_shim_path();

// run_program with the shim preloaded and the crash point set (k >= 1). In a sanitizer
// build the sanitizer's runtime is told not to insist on coming first.
RunResult run_program_crashing_at(const std::vector<std::string>& args, std::size_t k, RunOptions options = {});

// The options with the shim told to count the flushes (fsync, fdatasync, syncfs) without
// making them, for sweeps of kills: a killed process loses nothing the kernel holds.
RunOptions sparing_flushes(RunOptions options);

// run_program with the shim preloaded and no crash point (with sparing_flushes, a run as
// fast as the killed ones).
RunResult run_program_preloaded(const std::vector<std::string>& args, RunOptions options = {});

// A directory of a target swapped for a link while the program runs: at the k-th
// file-changing call, `directory` (or, when empty, the directory holding what that call
// changes, if it lies below `within`) is moved to `hold` and a link to `sentinel` made at
// its name; then the call goes on.
struct SwapPoint {
    std::string directory;
    std::string within;
    std::string hold;
    std::string sentinel;
};

RunResult run_program_swapping_at(const std::vector<std::string>& args, std::size_t k, const SwapPoint& swap,
                                  RunOptions options = {});

// The directory the run swapped, or none when no swap was made.
std::optional<std::string> swapped_directory(const SwapPoint& swap);

// An uninterrupted run with the shim preloaded; `calls` receives the number of
// file-changing calls it made.
RunResult run_program_counting_calls(const std::vector<std::string>& args, std::size_t& calls, RunOptions options = {});

// An uninterrupted run with the shim preloaded; `calls` receives one line per
// file-changing call, in order, "<function> <path>" (call k of a crash point is
// calls[k - 1]).
RunResult run_program_logging_calls(const std::vector<std::string>& args, std::vector<std::string>& calls,
                                    RunOptions options = {});
// The same crash inside the test process, for steps no command reaches yet: `body` runs
// in a forked child that is killed (SIGKILL, nothing flushed or cleaned up) right before
// its k-th call through the system call layer that changes the file system. True when it
// was killed; a body that finishes must return true, else this throws.
bool killed_in_child_at(std::size_t k, const std::function<bool()>& body);
// As killed_in_child_at, killed right before the first file-changing call at which
// `reached` (asked in the child, its own calls not counted) is true: the first moment a
// state of interest exists.
bool killed_in_child_when(const std::function<bool()>& reached, const std::function<bool()>& body);

// Whether the run was ended by the shim rather than finishing.
bool crashed(const RunResult& result);

// A run with the shim preloaded, stopped at its k-th file-changing call before that call
// runs (or, `after` it, right after it returned, before anything else the run does): it
// holds all it holds then (its locks, its stage) while the test does what it will, until
// resume() lets it run on to its end. A run that ends before reaching call k is never
// paused (paused() is false). Destroying a paused run resumes it and waits.
enum class PauseAt { before, after };

class PausedRun {
public:
    PausedRun(const std::vector<std::string>& args, std::size_t k, RunOptions options = {},
              PauseAt at = PauseAt::before);
    ~PausedRun();
    PausedRun(const PausedRun&) = delete;
    PausedRun& operator=(const PausedRun&) = delete;

    bool paused() const { return pid_ > 0; }
    // Continues the run until it stops again, at the wait VSS_PAUSE_AT_WAIT (in the options)
    // names; whether it stopped there (false: it ended first).
    bool pause_again();
    // The paused program's process id (it holds what it took until it goes on).
    int pid() const { return pid_; }
    // Continues the run and waits for its end.
    RunResult resume();

private:
    // Waits for the note of the run's stop and for the stop itself, or for its end.
    void wait_for_stop();

    std::string note_;
    int pid_ = -1;
    RunResult result_;
    std::atomic<bool> ended_{false};
    std::thread runner_;  // after what it writes
};

}  // namespace vss::testing
