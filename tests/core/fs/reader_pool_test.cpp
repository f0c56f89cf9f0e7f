#include "core/fs/reader_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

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
        EXPECT_GT(run_tasks(400, std::chrono::microseconds(200)).threads.size(), 1u);
    }
    EXPECT_LE(ReaderPool::thread_limit(), 8u);
}

}  // namespace
}  // namespace vss::core::reader_pool_test
