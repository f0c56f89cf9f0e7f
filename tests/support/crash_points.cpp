#include "support/crash_points.hpp"

#include <signal.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <set>
#include <stdexcept>
#include <string_view>

#include "core/sys/sys.hpp"
#include "support/child_process.hpp"

namespace vss::testing {

std::string crash_shim_path() { return VSS_CRASH_SHIM_PATH; }

namespace {

RunResult run_with_shim(const std::vector<std::string>& args, RunOptions options) {
    options.env["LD_PRELOAD"] = crash_shim_path();
    std::string asan = "verify_asan_link_order=0";
    if (const char* inherited = std::getenv("ASAN_OPTIONS")) asan = std::string(inherited) + ":" + asan;
    options.env["ASAN_OPTIONS"] = asan;
    return run_program(args, options);
}

}  // namespace

RunOptions sparing_flushes(RunOptions options) {
    options.env["VSS_SPARE_FLUSHES"] = "1";
    return options;
}

RunResult run_program_preloaded(const std::vector<std::string>& args, RunOptions options) {
    return run_with_shim(args, std::move(options));
}

RunResult run_program_crashing_at(const std::vector<std::string>& args, std::size_t k, RunOptions options) {
    options.env["VSS_CRASH_AT"] = std::to_string(k);
    return run_with_shim(args, std::move(options));
}

RunResult run_program_swapping_at(const std::vector<std::string>& args, std::size_t k, const SwapPoint& swap,
                                  RunOptions options) {
    options.env["VSS_SWAP_AT"] = std::to_string(k);
    options.env["VSS_SWAP_DIR"] = swap.directory;
    options.env["VSS_SWAP_WITHIN"] = swap.within;
    options.env["VSS_SWAP_HOLD"] = swap.hold;
    options.env["VSS_SWAP_SENTINEL"] = swap.sentinel;
    std::remove((swap.hold + ".path").c_str());
    return run_with_shim(args, std::move(options));
}

std::optional<std::string> swapped_directory(const SwapPoint& swap) {
    std::ifstream in(swap.hold + ".path");
    if (!in) return std::nullopt;
    std::string path((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return path;
}

namespace {

// Runs with the shim told to write into a fresh temporary file through `variable`, and
// hands the file to `read` before it is removed.
RunResult run_reporting_into(const std::vector<std::string>& args, const char* variable, RunOptions options,
                             const std::function<void(std::ifstream&)>& read) {
    char pattern[] = "/tmp/vss-calls-XXXXXX";
    int fd = ::mkstemp(pattern);
    if (fd >= 0) {
        // A run as another account writes into it too.
        if (options.as_user) (void)::fchown(fd, options.as_user->first, options.as_user->second);
        ::close(fd);
    }
    options.env[variable] = pattern;
    RunResult result = run_with_shim(args, std::move(options));
    std::ifstream in(pattern);
    read(in);
    std::remove(pattern);
    return result;
}

}  // namespace

RunResult run_program_counting_calls(const std::vector<std::string>& args, std::size_t& calls, RunOptions options) {
    calls = 0;
    return run_reporting_into(args, "VSS_CALLS_OUT", std::move(options), [&](std::ifstream& in) { in >> calls; });
}

RunResult run_program_logging_calls(const std::vector<std::string>& args, std::vector<std::string>& calls,
                                    RunOptions options) {
    calls.clear();
    return run_reporting_into(args, "VSS_CALLS_LOG", std::move(options), [&](std::ifstream& in) {
        for (std::string line; std::getline(in, line);) calls.push_back(line);
    });
}

bool crashed(const RunResult& result) { return result.signal == SIGKILL; }

namespace {

// Whether the process is stopped by a signal: the state that follows its name in
// /proc/<pid>/stat.
bool stopped(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t name_end = stat.rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'T';
}

}  // namespace

PausedRun::PausedRun(const std::vector<std::string>& args, std::size_t k, RunOptions options, PauseAt at) {
    char pattern[] = "/tmp/vss-pause-XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd < 0) throw std::runtime_error("mkstemp");
    if (options.as_user) (void)::fchown(fd, options.as_user->first, options.as_user->second);
    ::close(fd);
    note_ = pattern;
    options.env[at == PauseAt::before ? "VSS_PAUSE_AT" : "VSS_PAUSE_AFTER"] = std::to_string(k);
    options.env["VSS_PAUSE_NOTE"] = note_;
    runner_ = std::thread([this, args, options = std::move(options)] {
        result_ = run_with_shim(args, options);
        ended_ = true;
    });
    wait_for_stop();
}

void PausedRun::wait_for_stop() {
    // The run writes its process id just before it stops; run_program's own time limit ends
    // a run that neither stops nor ends. Only once it has stopped is it paused: a run that
    // were continued between its note and its stop would then stop for good.
    while (!ended_) {
        std::ifstream in(note_);
        std::string line;
        if (std::getline(in, line) && in.good() && !line.empty()) {
            const int pid = static_cast<int>(std::strtol(line.c_str(), nullptr, 10));
            while (!ended_ && !stopped(pid)) ::usleep(1'000);
            if (!ended_) pid_ = pid;
            return;
        }
        ::usleep(2'000);
    }
}

PausedRun::~PausedRun() {
    if (runner_.joinable()) (void)resume();
    std::remove(note_.c_str());
}

bool PausedRun::pause_again() {
    if (pid_ <= 0) return false;
    // Emptied first: the note the run writes at its next stop is then the only one seen.
    std::ofstream(note_, std::ios::trunc).close();
    ::kill(pid_, SIGCONT);
    pid_ = -1;
    wait_for_stop();
    return paused();
}

RunResult PausedRun::resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = -1;
    if (runner_.joinable()) runner_.join();
    return result_;
}

namespace {

// Runs `body` in a forked child whose every file-changing call through the system call
// layer first asks `kill_now` (with its number, from 1); true kills the child there.
bool killed_in_child(const std::function<bool(std::size_t)>& kill_now, const std::function<bool()>& body) {
    ChildProcess child([&kill_now, &body](const std::function<void()>&) {
        static const std::set<std::string_view> changing = {"write", "fsync", "ftruncate", "fchmod",
                                                            "mkdir", "rename", "unlink", "symlink", "syncfs"};
        std::size_t calls = 0;
        bool asking = false;  // the question may itself make calls
        core::sys::set_fault_hook([&](std::string_view op, std::string_view) {
            if (asking || !changing.contains(op)) return 0;
            asking = true;
            const bool kill = kill_now(++calls);
            asking = false;
            if (kill) ::kill(::getpid(), SIGKILL);
            return 0;
        });
        return body() ? 0 : 1;
    });
    child.go();
    const int status = child.wait();
    if (status == 128 + SIGKILL) return true;
    if (status != 0) throw std::runtime_error("the uninterrupted run failed");
    return false;
}

}  // namespace

bool killed_in_child_at(std::size_t k, const std::function<bool()>& body) {
    return killed_in_child([k](std::size_t call) { return call == k; }, body);
}

bool killed_in_child_when(const std::function<bool()>& reached, const std::function<bool()>& body) {
    return killed_in_child([&reached](std::size_t) { return reached(); }, body);
}

}  // namespace vss::testing
