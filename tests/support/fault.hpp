#pragma once
// Installs a fault hook in the system call layer for the life of one scope.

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

}  // namespace vss::testing
