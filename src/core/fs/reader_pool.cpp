#include "core/fs/reader_pool.hpp"

#include <algorithm>
#include <utility>

#include "core/sys/confinement.hpp"

namespace vss::core {

std::size_t ReaderPool::thread_limit() {
    const std::size_t processors = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(processors, 1, MOST_THREADS);
}

ReaderPool::ReaderPool() = default;

ReaderPool::~ReaderPool() {
    settle();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void ReaderPool::submit(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    try {
        waiting_.push_back(std::move(task));
    } catch (...) {
        // Its work would be missing from the step's result.
        if (!failure_) failure_ = std::current_exception();
        return;
    }
    if (!started_ && waiting_.size() >= START_AT) {
        started_ = true;
        lock.unlock();
        start_threads();
        lock.lock();
    }
    if (waiting_.size() > MOST_WAITING) {
        run_one(lock);
        return;
    }
    lock.unlock();
    work_.notify_one();
}

std::optional<std::string> ReaderPool::wait() { return caught_text(settle()); }

CaughtException ReaderPool::settle() {
    std::unique_lock lock(mutex_);
    while (run_one(lock)) {
    }
    done_.wait(lock, [&] { return waiting_.empty() && running_ == 0; });
    return std::exchange(failure_, std::nullopt);
}

bool ReaderPool::run_one(std::unique_lock<std::mutex>& lock) {
    if (waiting_.empty()) return false;
    std::function<void()> task = std::move(waiting_.front());
    waiting_.pop_front();
    const bool dropped = failure_.has_value();
    ++running_;
    lock.unlock();
    CaughtException ended;
    if (!dropped) ended = run_caught(task);
    task = nullptr;  // what it holds is let go before it counts as done
    lock.lock();
    if (ended && !failure_) failure_ = std::move(ended);
    --running_;
    if (waiting_.empty() && running_ == 0) done_.notify_all();
    return true;
}

void ReaderPool::serve() {
    std::unique_lock lock(mutex_);
    while (true) {
        work_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
        if (waiting_.empty()) return;  // stopping with nothing left
        run_one(lock);
    }
}

void ReaderPool::start_threads() {
    // The calling thread is one of the readers; one that cannot be started (no thread or
    // no memory for it) leaves its share to the others.
    for (std::size_t i = 1; i < thread_limit(); ++i) {
        try {
            threads_.emplace_back([this] { serve(); });
        } catch (...) {
            break;
        }
    }
    work_.notify_all();
}

SideBySide run_side_by_side(const std::function<void()>& first, const std::function<void()>& beside) {
    CaughtException beside_ended;
    std::thread side;  // after what it writes; joined below whatever `first` does
    if (!sys::fault_hook_wants_one_thread()) {
        try {
            side = std::thread([&] { beside_ended = run_caught(beside); });
        } catch (...) {
        }
    }
    const CaughtException first_ended = run_caught(first);
    if (side.joinable()) {
        side.join();
    } else {
        beside_ended = run_caught(beside);
    }
    return SideBySide{caught_text(first_ended), caught_text(beside_ended)};
}

}  // namespace vss::core
