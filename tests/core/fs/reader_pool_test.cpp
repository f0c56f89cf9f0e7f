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
        EXPECT_EQ(pool.wait(), std::nullopt);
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
        EXPECT_GT(run_tasks(400, std::chrono::microseconds(200)).threads.size(), 1u);
    }
    EXPECT_LE(ReaderPool::thread_limit(), 8u);
}

// Two steps run side by side: `first` on the calling thread, `beside` on another, and
// both have run when the call returns. While a test's fault hook is installed they run one
// after the other, `first` then `beside`, on the calling thread.
TEST(RunSideBySide, TheStepsOverlapUnlessAFaultHookWatches) {
    {
        std::atomic<bool> beside_started{false};
        bool saw_beside = false;
        std::thread::id beside_thread;
        (void)run_side_by_side(
            [&] {
                // Waits (bounded) for the other step, which only runs meanwhile if it runs beside.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (!beside_started && std::chrono::steady_clock::now() < until) std::this_thread::yield();
                saw_beside = beside_started;
            },
            [&] {
                beside_thread = std::this_thread::get_id();
                beside_started = true;
            });
        EXPECT_TRUE(saw_beside);
        EXPECT_NE(beside_thread, std::this_thread::get_id());
    }
    {
        testing::ScopedFaultHook watching([](std::string_view, std::string_view) { return 0; });
        std::vector<std::pair<std::string, std::thread::id>> order;
        (void)run_side_by_side([&] { order.emplace_back("first", std::this_thread::get_id()); },
                         [&] { order.emplace_back("beside", std::this_thread::get_id()); });
        const std::vector<std::pair<std::string, std::thread::id>> expected = {
            {"first", std::this_thread::get_id()}, {"beside", std::this_thread::get_id()}};
        EXPECT_EQ(order, expected);
    }
}

}  // namespace
}  // namespace vss::core::reader_pool_test
