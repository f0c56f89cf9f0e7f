#pragma once
// When a file's status may stand for its content: the one rule under every re-check by
// status, where what a run read of a file (its bytes, its digest) is kept and later
// recalled while the file's status is unchanged.
//
//   const SettleReference since = SettleReference::now();  // before the file's first status
//   open the file; fstat -> before; read it whole; fstat -> after
//   if (before and after agree && rule.settled(fd, before, since)) keep what was read
//
// Any change to a file stamps its change time anew, and no caller can set that time back.
// A later status showing the same change time therefore shows the same content, unless a
// change made during or after the read was given the very time the status already showed,
// which happens where change times are coarse. The stamp a change gets is never earlier
// than the kernel's coarse real-time clock at that moment, the clock `since` is read from,
// cut down to the file system's granularity: it is that clock's reading, or, on kernels
// that stamp change times finely where they have been looked at (Linux 6.13 on: ext4,
// XFS, Btrfs, tmpfs), a reading that may lie ahead of it. On both, a change made after
// `since` carries a time later than `since` less one granule. A change time that lies a
// whole granule before `since` belongs to a change made before `since`, whose bytes every
// read after the first status sees. A fine stamp ahead of the coarse clock is judged the
// same way: until `since` has passed it by a granule it is not settled.
//
// The granule: a time that is a whole multiple of 10^k nanoseconds may come from a file
// system that keeps only multiples of 2 * 10^k (up to two seconds), so the granule taken
// is 2 * 10^k. Stamps taken at the clock's tick (a jiffy: most file systems before Linux
// 6.13, and ramfs still) need no more: the reference is read from that same ticking clock,
// and the stamp of a later change is never earlier than it.
//
// Only the local file systems this kernel is known to stamp itself are trusted: ext2, ext3
// and ext4, XFS, Btrfs, F2FS, tmpfs and ramfs. Anywhere else (a network file system, a
// user-space server, a file system stacked over others, one this rule does not know)
// another clock or a cache may set the times a status shows: nothing there is ever
// settled, and such files are read again. A wrong guess costs one read, never a wrong
// answer.

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <map>
#include <mutex>

namespace vss::core {

// A reading of the coarse real-time clock, taken before the first status of the files it
// judges. The zero reference settles nothing.
struct SettleReference {
    struct timespec at {};
    static SettleReference now();
};

// The time rule alone: whether `ctime` lies a whole granule before `since`.
bool change_time_settled(const struct timespec& ctime, const SettleReference& since);

// The file system rule alone: whether this kernel stamps the change times of a file system
// of this type (statfs's f_type) itself, on local storage.
bool stamped_by_this_kernel(std::int64_t file_system_type);

// Waits until `ctime` is settled against the clock, when that is at most `longest_nanos`
// away. For a measurement made beside slower work (a flush), so that a file changed just
// before can still be remembered by it.
void wait_until_settled(const struct timespec& ctime, std::int64_t longest_nanos);

// The whole rule, for files open for reading: the time rule, on a file system whose change
// times this kernel stamps. What each device's file system is, is asked once and kept. May
// be used from several threads at once.
class SettleRule {
public:
    SettleRule() = default;
    SettleRule(const SettleRule&) = delete;
    SettleRule& operator=(const SettleRule&) = delete;

    // Whether the file open at `fd`, whose status `before` was read after `since` and before
    // its first byte, can from now on be recognised by that status alone.
    bool settled(int fd, const struct stat& before, const SettleReference& since);

    // Forgets what it learnt of the devices (whose numbers a later mount may reuse).
    void forget();

private:
    bool stamped_here(int fd, dev_t device);

    std::mutex lock_;
    std::map<dev_t, bool> devices_;
};

}  // namespace vss::core
