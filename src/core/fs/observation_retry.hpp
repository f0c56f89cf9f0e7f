#pragma once
// The retry policy for transient failures while observing a target that may change
// under the observer: 8 attempts in all; the processor is yielded once before the second,
// and each later attempt follows a pause of 1 millisecond. Not-found is never retried:
// callers treat it as a vanished entry.
//
//   ObservationRetry retry;
//   while (true) {
//       auto r = attempt();
//       if (r || r.error().not_found()) break;
//       if (!retry.another()) return failure;   // the 8th attempt failed
//   }

#include "core/sys/sys.hpp"

namespace vss::core {

class ObservationRetry {
public:
    static constexpr int ATTEMPTS = 8;
    static constexpr std::int64_t PAUSE_NANOS = 1'000'000;

    // After a failed attempt: false when it was the last; otherwise waits as the policy
    // says and returns true.
    bool another() {
        ++failures_;
        if (failures_ >= ATTEMPTS) return false;
        if (failures_ == 1) {
            sys::yield_processor();
        } else {
            sys::sleep_nanos(PAUSE_NANOS);
        }
        return true;
    }

private:
    int failures_ = 0;
};

}  // namespace vss::core
