/*
 * Forks and execs a program, feeds it its input, and gathers its two outputs and the way it ended.
 * run_program settles paths, arguments and environment first; the child then arranges its
 * descriptors, namespace, account and limits before exec, while the parent writes the input, reads
 * both outputs until they end, and only then waits for the child. Setup found failing in the child
 * shows as an exit status: 125 for /proc, 126 for the account, 127 for the other checked steps and
 * for exec itself.
 */
#include "support/run_program.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "support/reachable_copy.hpp"

extern char** environ;

namespace vss::testing {

std::string program_path() { return VSS_PROGRAM_PATH; }

std::string fixture_program_path() { return VSS_FIXTURE_PROGRAM_PATH; }

std::string exposure_driver_path() { return VSS_EXPOSURE_DRIVER_PATH; }

std::string archive_fixture_program_path() { return VSS_ARCHIVE_FIXTURE_PROGRAM_PATH; }

std::string archive_fixture_path(std::string_view version) {
    return std::string(VSS_ARCHIVE_FIXTURE_DIR) + "/vesk-" + std::string(version) + "-linux-x86_64";
}

std::string tar_fixture_program_path() { return VSS_TAR_FIXTURE_PROGRAM_PATH; }

std::string tar_fixture_path(std::string_view version) {
    return std::string(VSS_TAR_FIXTURE_DIR) + "/vesk-" + std::string(version) + "-linux-x86_64";
}

std::string software_fixture_path(std::string_view version) {
    return std::string(VSS_SOFTWARE_FIXTURE_DIR) + "/vesk-" + std::string(version) + "-linux-x86_64";
}

namespace {

// In a mount namespace of this process's own, every mount of /proc taken away from it
// (the rest of the system keeps them); false where that cannot be done.
bool leave_proc_behind() {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    // The new namespace starts as a copy of the caller's mounts. They are made private first,
    // since unmounting a shared one would carry over to the rest of the system.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    // /proc may be mounted several times over itself, each unmount uncovering the one below. At
    // most 8 are taken off, and the check after the loop decides whether one is left.
    for (int stacked = 0; stacked < 8 && ::access("/proc/self", F_OK) == 0; ++stacked) {
        if (::umount2("/proc", MNT_DETACH) != 0) return false;
    }
    return ::access("/proc/self", F_OK) != 0;
}

}  // namespace

std::string without_proc_refusal() {
    // Found by one trial run and kept for the process. Status 125 is how the child ends when
    // leave_proc_behind fails; any other non-zero status, -1 for a signal included, is laid to the
    // program.
    static const std::string refusal = [] {
        RunOptions options;
        options.without_proc = true;
        const RunResult r = run_program({"--version"}, options);
        if (r.status == 125) return std::string("no mount namespace without /proc can be made here");
        if (r.status != 0) return "the program does not start without /proc here: " + r.err;
        return std::string();
    }();
    return refusal;
}

RunResult run_program(const std::vector<std::string>& args, const RunOptions& options) {
    int out_pipe[2], err_pipe[2], in_pipe[2];
    // Close-on-exec keeps these ends out of the program, which gets only the copies dup2 makes on
    // 0, 1 and 2. If it inherited the write end of its own input, it would never see that input
    // end.
    if (::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC) || ::pipe2(in_pipe, O_CLOEXEC)) {
        throw std::runtime_error("pipe failed");
    }
    std::string program = options.program.empty() ? program_path() : options.program;
    std::map<std::string, std::string> env = options.env;
    if (options.as_user) {
        // The account runs a copy it can reach where the checkout lies out of its way, and
        // so do its loader with a preloaded library and the program with a catalog of the
        // checkout.
        const auto [uid, gid] = *options.as_user;
        auto reachable = [&](const std::string& path) {
            std::string found = reachable_by(path, uid, gid);
            if (found.empty()) throw std::runtime_error(reachable_refusal(uid, gid) + ": " + path);
            return found;
        };
        program = reachable(program);
        for (const char* variable : {"LD_PRELOAD", "VESK_SETUP_SYSTEM_SETUP_CATALOG"}) {
            if (const auto path = env.find(variable); path != env.end() && !path->second.empty()) {
                path->second = reachable(path->second);
            }
        }
    }

    // Build argv and envp before forking.
    std::vector<std::string> argv_store;
    argv_store.push_back(program);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_store;
    // A variable given in env is skipped here and added below, so it appears once, with the new
    // value; one named in both env and unset_env is therefore set.
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        std::string key = entry.substr(0, entry.find('='));
        if (env.count(key)) continue;
        bool unset = false;
        for (const auto& u : options.unset_env) unset = unset || u == key;
        if (!unset) env_store.push_back(entry);
    }
    for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    int go_pipe[2] = {-1, -1};
    std::exception_ptr fixture_failure;
    if (options.before_exec && ::pipe2(go_pipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The child waits for one byte from the parent, dropping its own write end first. If
        // before_exec throws, the parent closes the pipe unwritten, and the read can return 0 and
        // end the child only when no write end is left.
        if (options.before_exec) {
            ::close(go_pipe[1]);
            char go = 0;
            if (::read(go_pipe[0], &go, 1) != 1) _exit(127);
        }
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        if (!options.stdin_text) {
            int null_fd = ::open("/dev/null", O_RDONLY);
            ::dup2(null_fd, 0);
        }
        if (options.standard_output == StandardOutput::full_device) {
            const int full = ::open("/dev/full", O_WRONLY);
            if (full < 0) _exit(127);
            ::dup2(full, 1);
        } else if (options.standard_output == StandardOutput::closed) {
            ::close(1);
        }
        if (options.cwd && ::chdir(options.cwd->c_str()) != 0) _exit(127);
        // Unsharing and unmounting need privileges that the change of account gives up, so /proc
        // goes first; likewise the groups are changed before the user id.
        if (options.without_proc && !leave_proc_behind()) _exit(125);
        if (options.as_user && (::setgroups(0, nullptr) != 0 || ::setgid(options.as_user->second) != 0 ||
                                ::setuid(options.as_user->first) != 0)) {
            _exit(126);
        }
        if (options.open_files_limit) {
            const struct rlimit limit = {*options.open_files_limit, *options.open_files_limit};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    if (options.before_exec) {
        ::close(go_pipe[0]);
        try {
            options.before_exec(static_cast<int>(pid));
            char go = 1;
            ssize_t ignored = ::write(go_pipe[1], &go, 1);
            (void)ignored;
        } catch (...) {
            fixture_failure = std::current_exception();  // the child then ends without running
        }
        ::close(go_pipe[1]);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ::close(in_pipe[0]);
    if (options.stdin_text) {
        // Small inputs only; a large one would need to be interleaved with the reads.
        ssize_t ignored = ::write(in_pipe[1], options.stdin_text->data(), options.stdin_text->size());
        (void)ignored;
    }
    ::close(in_pipe[1]);

    RunResult result;
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    struct timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    bool killed = false;
    // Both outputs are read side by side, so a program that fills one pipe while the other is
    // still open does not block for good. The one-second poll lets the time be checked even when
    // nothing arrives.
    while (open_count > 0) {
        int rc = ::poll(fds, 2, 1000);
        if (rc < 0 && errno != EINTR) break;
        struct timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // Whole seconds are compared: with a limit of 60, the kill comes once the difference is
        // 61. Reading goes on afterwards, so output already in the pipes is kept.
        if (!killed && now.tv_sec - start.tv_sec > options.timeout_seconds) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll passes over a negative descriptor.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // Held back until the child is reaped and the pipes are closed, so a failed before_exec leaves
    // neither behind.
    if (fixture_failure) std::rethrow_exception(fixture_failure);
    if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        // status stays at -1 here; a run killed for its time shows SIGKILL.
        result.signal = WTERMSIG(wstatus);
    }
    return result;
}

}  // namespace vss::testing
