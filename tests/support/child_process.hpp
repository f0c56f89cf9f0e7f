#pragma once
// A forked child for tests that need a second process (lock contention, a crash inside a
// transaction). The child is forked at construction, before the parent takes anything, so
// it starts with none of the parent's locks or process-wide registries; it waits for go(),
// runs its body and leaves with _exit and the body's result. Failures throw.

#include <functional>

namespace vss::testing {

class ChildProcess {
public:
    // `ready` lets the body tell the parent it reached a point (see wait_ready).
    using Body = std::function<int(const std::function<void()>& ready)>;

    explicit ChildProcess(Body body);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void go();
    void wait_ready();
    void kill(int signal);
    // The exit status, or 128 + the signal that ended the child.
    int wait();
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    int go_fd_ = -1;
    int ready_fd_ = -1;
};

}  // namespace vss::testing
