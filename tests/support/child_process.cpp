/*
 * Runs a body in a forked process steered through two pipes that carry single bytes. The child
 * blocks on the first until go() writes to it; the body's ready callback writes to the second,
 * which wait_ready() reads. A child that wait() has not reaped is killed and reaped by the
 * destructor.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace vss::testing {

namespace {

void write_byte(int fd) {
    char c = 1;
    while (::write(fd, &c, 1) == -1 && errno == EINTR) {
    }
}

bool read_byte(int fd) {
    char c = 0;
    ssize_t n;
    while ((n = ::read(fd, &c, 1)) == -1 && errno == EINTR) {
    }
    return n == 1;
}

}  // namespace

ChildProcess::ChildProcess(Body body) {
    int go_pipe[2], ready_pipe[2];
    if (::pipe2(go_pipe, O_CLOEXEC) != 0 || ::pipe2(ready_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::close(go_pipe[1]);
        ::close(ready_pipe[0]);
        // The child closed its own write end above, so a parent that goes away before go() gives
        // end of file here and the body never runs.
        if (!read_byte(go_pipe[0])) ::_exit(125);
        int ready_fd = ready_pipe[1];
        int status = body([ready_fd] { write_byte(ready_fd); });
        ::_exit(status);
    }
    ::close(go_pipe[0]);
    ::close(ready_pipe[1]);
    pid_ = pid;
    go_fd_ = go_pipe[1];
    ready_fd_ = ready_pipe[0];
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
        }
    }
    if (go_fd_ >= 0) ::close(go_fd_);
    if (ready_fd_ >= 0) ::close(ready_fd_);
}

void ChildProcess::go() { write_byte(go_fd_); }

void ChildProcess::wait_ready() {
    if (!read_byte(ready_fd_)) throw std::runtime_error("child ended before it was ready");
}

void ChildProcess::kill(int signal) { ::kill(pid_, signal); }

int ChildProcess::wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) == -1) {
        if (errno != EINTR) throw std::runtime_error("waitpid");
    }
    // Once reaped, the pid may be reused; clearing it keeps the destructor from killing another
    // process.
    pid_ = -1;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace vss::testing
