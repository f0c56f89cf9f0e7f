#pragma once
// Installs a fault hook in the system call layer for the life of one scope.

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "core/sys/sys.hpp"

namespace vss::testing {

class ScopedFaultHook {
public:
    explicit ScopedFaultHook(core::sys::FaultHook hook,
                             core::sys::FaultHookThreads threads = core::sys::FaultHookThreads::one) {
        core::sys::set_fault_hook(std::move(hook), threads);
    }
    ~ScopedFaultHook() { core::sys::set_fault_hook(nullptr); }
    ScopedFaultHook(const ScopedFaultHook&) = delete;
    ScopedFaultHook& operator=(const ScopedFaultHook&) = delete;
};

// A worker running out of memory: installed for several threads, it throws std::bad_alloc
// from the `nth` call of `op` on `path` made by a thread other than the installing one
// (with `nth` 0, it only counts those calls).
class OutOfMemoryOffThisThread {
public:
    OutOfMemoryOffThisThread(std::string op, std::string path, int nth)
        : nth_(nth),
          hook_(
              [op = std::move(op), path = std::move(path), nth, calls = calls_, installer = std::this_thread::get_id()](
                  std::string_view called, std::string_view on) {
                  if (called == op && on == path && std::this_thread::get_id() != installer && ++*calls == nth) {
                      throw std::bad_alloc();
                  }
                  return 0;
              },
              core::sys::FaultHookThreads::several) {}

    // Whether the call that throws was reached.
    bool thrown() const { return nth_ > 0 && *calls_ >= nth_; }
    int calls() const { return *calls_; }

private:
    const int nth_;
    std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
    ScopedFaultHook hook_;  // last: it uses the count
};

}  // namespace vss::testing
