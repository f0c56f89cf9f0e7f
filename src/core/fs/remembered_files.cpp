#include "core/fs/remembered_files.hpp"

#include <cstdint>
#include <utility>

#include "core/sys/sys.hpp"

namespace vss::core {

namespace {

std::int64_t nanos_of(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// An upper bound of the file system's timestamp granularity as one time shows it: a
// time that is a whole multiple of 10^k nanoseconds may come from a clock that keeps
// only multiples of 2 * 10^k (two seconds at most, as the oldest file systems keep).
std::int64_t granularity_bound(const struct timespec& t) {
    if (t.tv_nsec == 0) return 2'000'000'000;
    std::int64_t unit = 1;
    while (t.tv_nsec % (unit * 10) == 0) unit *= 10;
    return 2 * unit;
}

bool same_status(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size &&
           sys::same_time(a.st_mtim, b.st_mtim) && sys::same_time(a.st_ctim, b.st_ctim);
}

}  // namespace

bool change_time_settled(const struct timespec& ctime, const struct timespec& since) {
    return nanos_of(ctime) + granularity_bound(ctime) < nanos_of(since);
}

void RememberedFiles::begin() { began_ = sys::realtime_coarse_now(); }

bool RememberedFiles::offer(const struct stat& before) {
    if (!S_ISREG(before.st_mode) || before.st_size < 0) return false;
    const auto bytes = static_cast<std::size_t>(before.st_size);
    if (bytes > MOST_FILE_BYTES || !change_time_settled(before.st_ctim, began_)) return false;
    std::size_t room = room_.load(std::memory_order_relaxed);
    while (true) {
        if (room < bytes) return false;
        if (room_.compare_exchange_weak(room, room - bytes, std::memory_order_relaxed)) return true;
    }
}

void RememberedFiles::remember(std::string relative, const struct stat& before, std::string content) {
    // Bytes that are not what the status said were read while the file changed.
    if (content.size() != static_cast<std::size_t>(before.st_size)) return;
    files_.insert_or_assign(std::move(relative), File{before, std::move(content)});
}

const std::string* RememberedFiles::recall(std::string_view relative, const struct stat& now) const {
    auto found = files_.find(relative);
    if (found == files_.end() || !same_status(found->second.status, now)) return nullptr;
    return &found->second.content;
}

}  // namespace vss::core
