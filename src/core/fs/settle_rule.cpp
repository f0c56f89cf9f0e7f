#include "core/fs/settle_rule.hpp"

#include <linux/magic.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/sys/sys.hpp"

namespace vss::core {

namespace {

std::int64_t nanos_of(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::int64_t granule_of(const struct timespec& t) {
    if (t.tv_nsec == 0) return 2'000'000'000;
    std::int64_t unit = 1;
    while (t.tv_nsec % (unit * 10) == 0) unit *= 10;
    return 2 * unit;
}

// Local file systems whose change times this kernel stamps. ext2, ext3 and ext4 share
// one number.
constexpr std::array<std::int64_t, 6> STAMPED_HERE = {
    EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC, F2FS_SUPER_MAGIC, TMPFS_MAGIC, RAMFS_MAGIC,
};

}  // namespace

SettleReference SettleReference::now() { return SettleReference{sys::realtime_coarse_now()}; }

bool change_time_settled(const struct timespec& ctime, const SettleReference& since) {
    return nanos_of(ctime) + granule_of(ctime) < nanos_of(since.at);
}

bool stamped_by_this_kernel(std::int64_t file_system_type) {
    return std::find(STAMPED_HERE.begin(), STAMPED_HERE.end(), file_system_type) != STAMPED_HERE.end();
}

void wait_until_settled(const struct timespec& ctime, std::int64_t longest_nanos) {
    const std::int64_t deadline = sys::monotonic_nanos() + longest_nanos;
    const std::int64_t settled_at = nanos_of(ctime) + granule_of(ctime);  // change_time_settled's bound
    while (true) {
        const std::int64_t left = settled_at - nanos_of(SettleReference::now().at);
        if (left < 0) return;
        if (left > longest_nanos || sys::monotonic_nanos() >= deadline) return;
        // The coarse clock moves only at its ticks: a little past the time, then again.
        sys::sleep_nanos(left + 100'000);
    }
}

bool SettleRule::settled(int fd, const struct stat& before, const SettleReference& since) {
    return change_time_settled(before.st_ctim, since) && stamped_here(fd, before.st_dev);
}

void SettleRule::forget() {
    std::lock_guard guard(lock_);
    devices_.clear();
}

bool SettleRule::stamped_here(int fd, dev_t device) {
    {
        std::lock_guard guard(lock_);
        if (auto known = devices_.find(device); known != devices_.end()) return known->second;
    }
    // A file system that cannot be asked is not trusted, this time.
    auto described = sys::fstatfs(fd, {});
    if (!described) return false;
    const bool here = stamped_by_this_kernel(static_cast<std::int64_t>(described->f_type));
    std::lock_guard guard(lock_);
    devices_.insert_or_assign(device, here);
    return here;
}

}  // namespace vss::core
