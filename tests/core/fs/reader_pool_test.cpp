#include "core/fs/reader_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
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
            EXPECT_EQ(pool.wait(), std::nullopt);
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
        (void)run_side_by_side(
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
        (void)run_side_by_side([&] { order.emplace_back("first", std::this_thread::get_id()); },
                         [&] { order.emplace_back("beside", std::this_thread::get_id()); });
        const std::vector<std::pair<std::string, std::thread::id>> expected = {
            {"first", std::this_thread::get_id()}, {"beside", std::this_thread::get_id()}};
        EXPECT_EQ(order, expected);
    }
}

// How a failing step throws, and the text its failure then has.
struct Thrown {
    std::string name;
    std::function<void()> raise;
    std::string text;
};

const std::vector<Thrown>& ways_to_throw() {
    static const std::vector<Thrown> ways = {
        {"an allocation that fails", [] { throw std::bad_alloc(); }, "out of memory"},
        {"a failed thread start",
         [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
         std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)).what()},
        {"a library's exception", [] { throw std::runtime_error("no room for the digest"); }, "no room for the digest"},
        {"something that is not an exception", [] { throw 7; }, "an exception of an unknown kind"},
    };
    return ways;
}

// A task that throws, on the calling thread (a few tasks), on a reader thread or while
// too many wait (many tasks), fails the wait with its text instead of ending the process
// or leaving the pool waiting for it for ever; the tasks still waiting then are dropped,
// none runs twice, and the pool serves the next step as if nothing had happened.
TEST(ReaderPool, ATaskThatThrowsFailsTheWaitAndThePoolServesOn) {
    for (const Thrown& way : ways_to_throw()) {
        for (const auto& [count, throwing] : std::vector<std::pair<int, int>>{{1, 0}, {20, 19}, {40, 35}, {2000, 0},
                                                                             {2000, 1000}, {2000, 1999}}) {
            SCOPED_TRACE(way.name + ", task " + std::to_string(throwing) + " of " + std::to_string(count));
            std::vector<std::atomic<int>> times_run(static_cast<std::size_t>(count));
            ReaderPool pool;
            for (int i = 0; i < count; ++i) {
                pool.submit([&, i] {
                    ++times_run[static_cast<std::size_t>(i)];
                    if (i == throwing) way.raise();
                });
            }
            EXPECT_EQ(pool.wait(), way.text);
            EXPECT_EQ(times_run[static_cast<std::size_t>(throwing)], 1);
            for (const std::atomic<int>& n : times_run) EXPECT_LE(n, 1);

            EXPECT_EQ(pool.wait(), std::nullopt);  // the failure is given once
            std::atomic<int> later{0};
            for (int i = 0; i < 100; ++i) pool.submit([&] { ++later; });
            EXPECT_EQ(pool.wait(), std::nullopt);
            EXPECT_EQ(later, 100);
        }
    }
}

// A step that throws on either side, or on both, is that side's failure with its text;
// the other still runs to its end, and the call returns once both have, on two threads
// or, while a fault hook wants one thread, on one.
TEST(RunSideBySide, AnExceptionOnEitherSideIsThatSidesFailure) {
    const Thrown& alloc = ways_to_throw()[0];
    const Thrown& library = ways_to_throw()[2];
    for (const bool one_thread : {false, true}) {
        std::optional<testing::ScopedFaultHook> watching;
        if (one_thread) watching.emplace([](std::string_view, std::string_view) { return 0; });
        struct Case {
            const Thrown* first;
            const Thrown* beside;
        };
        for (const Case& c : {Case{&alloc, nullptr}, Case{nullptr, &alloc}, Case{&library, &alloc}}) {
            SCOPED_TRACE(std::string(one_thread ? "one thread: " : "two threads: ") +
                         (c.first ? c.first->name : "-") + " / " + (c.beside ? c.beside->name : "-"));
            std::atomic<bool> first_ran{false};
            std::atomic<bool> beside_ran{false};
            const SideBySide ended = run_side_by_side(
                [&] {
                    if (c.first) c.first->raise();
                    first_ran = true;
                },
                [&] {
                    if (c.beside) c.beside->raise();
                    beside_ran = true;
                });
            EXPECT_EQ(ended.first, c.first ? std::optional(c.first->text) : std::nullopt);
            EXPECT_EQ(ended.beside, c.beside ? std::optional(c.beside->text) : std::nullopt);
            EXPECT_EQ(first_ran, !c.first);
            EXPECT_EQ(beside_ran, !c.beside);
        }
    }
}

}  // namespace
}  // namespace vss::core::reader_pool_test
