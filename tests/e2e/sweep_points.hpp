#pragma once
// Which points of a kill or swap sweep a build checks. The normal build checks every one.
// A sanitizer build, where every process starts many times slower, checks every
// SWEEP_POINT_STRIDE-th one from the sweep's own offset (so that scenarios sample different
// points), and besides the first call of each kind (its function) that the stride passes
// over: every kind of file-changing call the sweep covers is still reached.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/target_files.hpp"

namespace vss::testing {

// An offset for a scenario's sample, the same at every run: of its name.
inline std::size_t sweep_offset(std::string_view scenario) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : scenario) h = (h ^ c) * 16777619u;
    return h % SWEEP_POINT_STRIDE;
}

class SweepPoints {
public:
    // `calls`: the uninterrupted run's file-changing calls as run_program_logging_calls
    // gives them, "<function> <path>"; point k is calls[k - 1].
    SweepPoints(const std::vector<std::string>& calls, std::size_t offset)
        : count_(calls.size()), offset_(offset % SWEEP_POINT_STRIDE) {
        std::set<std::string_view> reached;
        for (std::size_t k = 1; k <= count_; ++k) {
            if (on_stride(k)) reached.insert(kind(calls[k - 1]));
        }
        for (std::size_t k = 1; k <= count_; ++k) {
            const bool first_of_kind = reached.insert(kind(calls[k - 1])).second;
            if (first_of_kind) ++added_;
            if (first_of_kind || on_stride(k)) sample_.push_back(k);
        }
    }

    // Whether point k is checked, by the share `share` of a sweep shared out over `shares`
    // tests (the checked points dealt out in turn). Past the last call every share checks
    // every point: a sweep ends at the first run that finishes.
    bool checks(std::size_t k, std::size_t share = 0, std::size_t shares = 1) const {
        if (k > count_) return true;
        const auto at = std::lower_bound(sample_.begin(), sample_.end(), k);
        return at != sample_.end() && *at == k && static_cast<std::size_t>(at - sample_.begin()) % shares == share;
    }

    std::size_t calls() const { return count_; }

    // What a sanitizer build's sweep says of its sample; empty in the normal build.
    std::string note(std::string_view what = "kill") const {
        if (SWEEP_POINT_STRIDE == 1) return "";
        return "[ note     ] sanitizer build: of " + std::to_string(count_) + " " + std::string(what) +
               " points, every " + std::to_string(SWEEP_POINT_STRIDE) + "th from point " +
               std::to_string(offset_ + 1) + " is checked, and the first of each kind of call the stride passes over (" +
               std::to_string(added_) + " more)\n";
    }

private:
    static std::string_view kind(std::string_view call) { return call.substr(0, call.find(' ')); }
    bool on_stride(std::size_t k) const { return (k - 1) % SWEEP_POINT_STRIDE == offset_; }

    std::size_t count_;
    std::size_t offset_;
    std::vector<std::size_t> sample_;
    std::size_t added_ = 0;
};

}  // namespace vss::testing
