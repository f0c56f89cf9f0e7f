#include "core/fs/reader_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fault.hpp"

namespace vss::core::reader_pool_test {
namespace {

struct Run {
    std::vector<int> times_run;
    std::set<std::thread::id> threads;
};

Run run_tasks(int count, std::chrono::microseconds each) {
    Run run;
    run.times_run.assign(static_cast<std::size_t>(count), 0);
    std::mutex mutex;
    {
        ReaderPool pool;
        for (int i = 0; i < count; ++i) {
            pool.submit([&, i] {
                std::this_thread::sleep_for(each);
                std::lock_guard lock(mutex);
                ++run.times_run[static_cast<std::size_t>(i)];
                run.threads.insert(std::this_thread::get_id());
            });
        }
        pool.wait();
        // Everything has run by the time wait returns, not only by the destructor.
        for (int n : run.times_run) EXPECT_EQ(n, 1);
    }
    return run;
}

TEST(ReaderPool, EveryTaskRunsOnceBeforeWaitReturns) {
    for (int count : {0, 1, 31, 32, 65, 2000}) {
        SCOPED_TRACE(count);
        run_tasks(count, std::chrono::microseconds(0));
    }
}

// A handful of tasks never leaves the calling thread, so small observations stay exactly
// as ordered as a walk on one thread; many are spread over the readers.
TEST(ReaderPool, ThreadsStartOnlyForManyTasks) {
    EXPECT_EQ(run_tasks(20, std::chrono::microseconds(100)).threads,
              std::set<std::thread::id>{std::this_thread::get_id()});
    if (ReaderPool::thread_limit() > 1) {
        // A task the calling thread takes waits until one has run on another thread (a pool
        // that kept every task on the calling thread would leave the test to end at its
        // time limit), however long the readers take to start.
        const std::thread::id caller = std::this_thread::get_id();
        std::atomic<bool> elsewhere{false};
        {
            ReaderPool pool;
            for (int i = 0; i < 400; ++i) {
                pool.submit([&] {
                    if (std::this_thread::get_id() != caller) {
                        elsewhere = true;
                        return;
                    }
                    while (!elsewhere) std::this_thread::yield();
                });
            }
            pool.wait();
        }
        EXPECT_TRUE(elsewhere);
    }
    EXPECT_LE(ReaderPool::thread_limit(), 8u);
}

// Two steps run side by side: `first` on the calling thread, `beside` on another, and
// both have run when the call returns. While a test's fault hook is installed they run one
// after the other, `first` then `beside`, on the calling thread.
TEST(RunSideBySide, TheStepsOverlapUnlessAFaultHookWatches) {
    {
        std::atomic<bool> beside_started{false};
        std::thread::id beside_thread;
        run_side_by_side(
            [&] {
                // Waits for the other step, which only runs meanwhile if it runs beside (one
                // that ran after this one would leave the test to end at its time limit).
                while (!beside_started) std::this_thread::yield();
            },
            [&] {
                beside_thread = std::this_thread::get_id();
                beside_started = true;
            });
        EXPECT_NE(beside_thread, std::this_thread::get_id());
    }
    {
        testing::ScopedFaultHook watching([](std::string_view, std::string_view) { return 0; });
        std::vector<std::pair<std::string, std::thread::id>> order;
        run_side_by_side([&] { order.emplace_back("first", std::this_thread::get_id()); },
                         [&] { order.emplace_back("beside", std::this_thread::get_id()); });
        const std::vector<std::pair<std::string, std::thread::id>> expected = {
            {"first", std::this_thread::get_id()}, {"beside", std::this_thread::get_id()}};
        EXPECT_EQ(order, expected);
    }
}

}  // namespace
}  // namespace vss::core::reader_pool_test
