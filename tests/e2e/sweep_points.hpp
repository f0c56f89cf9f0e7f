#pragma once
// Which points of a kill or swap sweep a build checks. The normal build checks every one.
// A sanitizer build, where every process starts many times slower, checks every
// SWEEP_POINT_STRIDE-th one from the sweep's own offset (so that scenarios sample different
// points), and besides the first call of each kind (its function) and the first and last
// call of each phase that the stride passes over: every kind of file-changing call the
// sweep covers, and every edge between phases, is still reached.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/target_files.hpp"

namespace vss::testing {

// An offset for a scenario's sample, the same at every run: of its name.
inline std::size_t sweep_offset(std::string_view scenario) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : scenario) h = (h ^ c) * 16777619u;
    return h % SWEEP_POINT_STRIDE;
}

// The phases of a run, by its log of file-changing calls as run_program_logging_calls gives
// them: a run of calls in a records store's directory `store` (its name's ending) up to a
// commit (the journal's removal and the directory's flush), or a run of calls elsewhere
// (the steps the records describe, and their flushes). Each phase by its first and last
// call, numbered from 1 as kill points are; the log is read up to `end` (exclusive).
inline std::vector<std::pair<std::size_t, std::size_t>> phases_of(const std::vector<std::string>& calls,
                                                                  std::size_t end = SIZE_MAX,
                                                                  std::string_view store = "/.quarn-software") {
    const auto in_store = [&](std::size_t k) {
        const std::string& call = calls[k - 1];
        const std::size_t at = call.find(store);
        if (at == std::string::npos) return false;
        const std::size_t after = at + store.size();
        return after == call.size() || call[after] == '/' || call[after] == ' ';
    };
    const auto commits = [&](std::size_t k) {
        return k >= 2 && calls[k - 1].starts_with("fsync ") && calls[k - 1].ends_with(store) &&
               calls[k - 2].starts_with("unlinkat ") && calls[k - 2].ends_with("/records.sqlite3-journal");
    };
    std::vector<std::pair<std::size_t, std::size_t>> phases;
    for (std::size_t k = 1; k <= calls.size() && k < end; ++k) {
        if (phases.empty() || in_store(k) != in_store(k - 1) || commits(k - 1)) {
            phases.emplace_back(k, k);
        } else {
            phases.back().second = k;
        }
    }
    return phases;
}

// The first and the last call of each of `phases`, ascending.
inline std::vector<std::size_t> bounds_of(const std::vector<std::pair<std::size_t, std::size_t>>& phases) {
    std::vector<std::size_t> points;
    for (const auto& [first, last] : phases) {
        points.push_back(first);
        if (last != first) points.push_back(last);
    }
    return points;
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
        // The first and last call of each phase: of the records stores' commits and of the
        // steps between them, and of the capture into the backup pool.
        std::set<std::size_t> bounds;
        for (std::string_view store : {"/.quarn-software", "/forward", "/backups"}) {
            for (std::size_t k : bounds_of(phases_of(calls, SIZE_MAX, store))) bounds.insert(k);
        }
        for (std::size_t k = 1; k <= count_; ++k) {
            const bool first_of_kind = reached.insert(kind(calls[k - 1])).second;
            const bool more = first_of_kind || (bounds.contains(k) && !on_stride(k));
            if (more) ++added_;
            if (more || on_stride(k)) sample_.push_back(k);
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
               std::to_string(offset_ + 1) + " is checked, and the first of each kind of call and the first and last of each phase the stride passes over (" +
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

// The rows a build runs of a table whose rows mostly start processes (pairs of runs, one
// stopped at each of many points): every row in the normal build; in a sanitizer build,
// the rows named in `subset`, a fixed list written beside the table that holds a row of
// each kind. A name in the list that no row has is a fault of the list, and fails the
// listing of the tests rather than drop a kind unseen.
template <class Row>
std::vector<Row> rows_of_this_build(const std::vector<Row>& rows, std::initializer_list<std::string_view> subset) {
    if (SWEEP_POINT_STRIDE == 1) return rows;
    std::vector<Row> chosen;
    for (std::string_view name : subset) {
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return std::string_view(r.name) == name; });
        if (row == rows.end()) throw std::logic_error("no row " + std::string(name) + " in the table");
        chosen.push_back(*row);
    }
    return chosen;
}

}  // namespace vss::testing
