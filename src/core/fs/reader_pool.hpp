#pragma once
// A small pool of reader threads for the read-only work of an observation (opening and
// hashing files beneath directories already opened), so that a large tree is read on
// several processors while every write stays on the one main thread.
//
//   ReaderPool pool;
//   for (...) pool.submit([&slot] { slot = read_one(); });   // each task fills its own slot
//   if (auto failed = pool.wait()) return ...failed...;      // every task has run
//   ... combine the slots in the order they were made ...
//
// Tasks run in no particular order and must only touch what is theirs. No thread is
// started until enough tasks are waiting, so a small tree is read on the calling thread
// alone, in submission order. The calling thread runs tasks itself while it waits, and
// whenever too many are waiting (which bounds what the waiting tasks hold open, such as
// directory descriptors). A thread that cannot be started leaves the work to the others.
// submit and wait are called from one thread. The destructor waits for every submitted task.
//
// A task that ends by an exception (an allocation that fails, say) ends neither its thread
// nor the process: it is the failure of the step that waits for the pool, which wait
// gives. Once one task has failed, the tasks still waiting are dropped unrun, since their
// step fails anyway; a task that cannot even be queued counts as failed.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error/caught_exception.hpp"

namespace vss::core {

class ReaderPool {
public:
    // No more threads in all than the processors there are, and at most 4: past that, the
    // opens and closes of the readers wait on each other for the process's descriptor table
    // and the whole takes longer (measured on 8 shared cores: 4 readers read a tree of
    // 8192 small files in about half the time 1 does, 8 in about two thirds).
    static constexpr std::size_t MOST_THREADS = 4;
    static std::size_t thread_limit();

    ReaderPool();
    ~ReaderPool();
    ReaderPool(const ReaderPool&) = delete;
    ReaderPool& operator=(const ReaderPool&) = delete;

    void submit(std::function<void()> task);
    // Once every task submitted has run (or was dropped): none when each ran to its end,
    // else the text of the exception that ended the first to fail (exception_text). The
    // pool can then be used again.
    [[nodiscard]] std::optional<std::string> wait();

private:
    static constexpr std::size_t START_AT = 32;     // waiting tasks before threads start
    static constexpr std::size_t MOST_WAITING = 64;

    // Runs one waiting task on this thread (drops it once a task has failed); false when
    // none was waiting.
    bool run_one(std::unique_lock<std::mutex>& lock);
    // wait's part that allocates nothing: the first failure, taken.
    CaughtException settle();
    void serve();
    void start_threads();

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::deque<std::function<void()>> waiting_;
    std::size_t running_ = 0;
    CaughtException failure_;  // of the first task that failed since the last wait
    bool stopping_ = false;
    bool started_ = false;
    std::vector<std::thread> threads_;  // last: they use everything above
};

// How each of two steps run side by side ended: the text of the exception that ended it
// (exception_text), none when it ran to its end.
struct SideBySide {
    std::optional<std::string> first;
    std::optional<std::string> beside;
};

// Runs `beside` on a thread of its own while `first` runs on the calling thread, and
// returns once both have run: two steps that do not depend on each other (a measurement
// while a flush waits for the disk, say) then take the time of the longer. They must not
// touch what the other uses. One after the other (`first`, then `beside`) when no thread
// can be started, and while a test's fault hook wants one thread, so that the hook sees one
// thread's calls in their order. An exception that ends either step is caught (the other
// still runs to its end) and given back for the caller to fail that step with.
[[nodiscard]] SideBySide run_side_by_side(const std::function<void()>& first, const std::function<void()>& beside);

}  // namespace vss::core
