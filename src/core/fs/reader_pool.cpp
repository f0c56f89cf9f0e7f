#include "core/fs/reader_pool.hpp"

#include <algorithm>
#include <system_error>

#include "core/sys/confinement.hpp"

namespace vss::core {

std::size_t ReaderPool::thread_limit() {
    const std::size_t processors = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(processors, 1, MOST_THREADS);
}

ReaderPool::ReaderPool() = default;

ReaderPool::~ReaderPool() {
    wait();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void ReaderPool::submit(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    waiting_.push_back(std::move(task));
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

void ReaderPool::wait() {
    std::unique_lock lock(mutex_);
    while (run_one(lock)) {
    }
    done_.wait(lock, [&] { return waiting_.empty() && running_ == 0; });
}

bool ReaderPool::run_one(std::unique_lock<std::mutex>& lock) {
    if (waiting_.empty()) return false;
    std::function<void()> task = std::move(waiting_.front());
    waiting_.pop_front();
    ++running_;
    lock.unlock();
    task();
    lock.lock();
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
    // The calling thread is one of the readers.
    for (std::size_t i = 1; i < thread_limit(); ++i) {
        try {
            threads_.emplace_back([this] { serve(); });
        } catch (const std::system_error&) {
            break;
        }
    }
    work_.notify_all();
}

void run_side_by_side(const std::function<void()>& first, const std::function<void()>& beside) {
    std::thread side;
    if (!sys::fault_hook_installed()) {
        try {
            side = std::thread(beside);
        } catch (const std::system_error&) {
        }
    }
    first();
    if (side.joinable()) {
        side.join();
    } else {
        beside();
    }
}

}  // namespace vss::core
