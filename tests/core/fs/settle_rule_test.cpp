#include "core/fs/settle_rule.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <utility>

#include "core/sys/sys.hpp"
#include "support/ramfs_mount.hpp"

namespace vss::core::settle_rule_test {
namespace {

constexpr std::int64_t SECOND = 1'000'000'000;

// The reference: a reading of the coarse clock, 627.5 ms into a second that is a whole
// ten seconds.
constexpr std::int64_t REFERENCE = 1'700'000'000 * SECOND + 627'500'000;

struct timespec at(std::int64_t nanos) { return {static_cast<time_t>(nanos / SECOND), static_cast<long>(nanos % SECOND)}; }

struct TimeCase {
    const char* name;
    std::int64_t ctime;  // nanoseconds
    bool settled;
};

// A change time is settled only a whole granule before the reference, and the granule is
// read from the time: twice its last nonzero decimal place, two seconds for a whole
// second or more. Each pair of rows tells the granule taken from the one half and the one
// twice as large.
TEST(SettleRule, AChangeTimeIsSettledOnlyAWholeGranuleBeforeTheReference) {
    const TimeCase cases[] = {
        {"stamped at the reference", REFERENCE, false},
        {"stamped ahead of the coarse clock, as a fine stamp may be", REFERENCE + 3'141'593, false},
        {"any nanoseconds, one granule of 2 ns before", REFERENCE - 2, false},
        {"any nanoseconds, 3 ns before", REFERENCE - 3, true},
        {"a whole millisecond, 1.5 ms before", REFERENCE - 1'500'000, false},
        {"a whole millisecond, 2.5 ms before", REFERENCE - 2'500'000, true},
        {"a whole 10 ms, 17.5 ms before", REFERENCE - 17'500'000, false},
        {"a whole 10 ms, 37.5 ms before", REFERENCE - 37'500'000, true},
        {"a whole 100 ms, 127.5 ms before", REFERENCE - 127'500'000, false},
        {"a whole 100 ms, 327.5 ms before", REFERENCE - 327'500'000, true},
        {"a whole second, 1.6275 s before", REFERENCE - 627'500'000 - SECOND, false},
        {"a whole second, 2.6275 s before", REFERENCE - 627'500'000 - 2 * SECOND, true},
        {"a whole 10 s, 10.6275 s before: still a granule of 2 s", REFERENCE - 627'500'000 - 10 * SECOND, true},
    };
    const SettleReference since{at(REFERENCE)};
    for (const TimeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(change_time_settled(at(c.ctime), since), c.settled);
    }
    EXPECT_FALSE(change_time_settled(at(REFERENCE - 10 * SECOND), SettleReference{})) << "the zero reference settled";
}

struct TypeCase {
    const char* name;
    std::int64_t type;
    bool trusted;
};

// Only the local file systems this kernel stamps are trusted; every other, known or not,
// is read again.
TEST(SettleRule, OnlyTheLocalFileSystemsThisKernelStampsAreTrusted) {
    const TypeCase cases[] = {
        {"ext2, ext3, ext4", EXT4_SUPER_MAGIC, true},
        {"XFS", XFS_SUPER_MAGIC, true},
        {"Btrfs", BTRFS_SUPER_MAGIC, true},
        {"F2FS", F2FS_SUPER_MAGIC, true},
        {"tmpfs", TMPFS_MAGIC, true},
        {"ramfs", RAMFS_MAGIC, true},
        {"NFS", NFS_SUPER_MAGIC, false},
        {"SMB", SMB2_SUPER_MAGIC, false},
        {"CIFS", CIFS_SUPER_MAGIC, false},
        {"FUSE", FUSE_SUPER_MAGIC, false},
        {"9p", V9FS_MAGIC, false},
        {"Ceph", CEPH_SUPER_MAGIC, false},
        {"AFS", AFS_FS_MAGIC, false},
        {"OCFS2", OCFS2_SUPER_MAGIC, false},
        {"GFS2", 0x01161970, false},
        {"Lustre", 0x0BD00BD0, false},
        {"an overlay, whatever lies below it", OVERLAYFS_SUPER_MAGIC, false},
        {"eCryptfs, stacked on another", ECRYPTFS_SUPER_MAGIC, false},
        {"vboxsf", 0x786F4256, false},
        {"OrangeFS", 0x19920214, false},
        {"GPFS", 0x47504653, false},
        {"BeeGFS", 0x19830326, false},
        {"ZFS, outside this kernel", 0x2FC12FC1, false},
        {"vfat, whose change time is not kept", MSDOS_SUPER_MAGIC, false},
        {"exFAT", EXFAT_SUPER_MAGIC, false},
        {"SquashFS, an image made elsewhere", SQUASHFS_MAGIC, false},
        {"proc", PROC_SUPER_MAGIC, false},
        {"no type", 0, false},
        {"an unknown type", 0x13572468, false},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stamped_by_this_kernel(c.type), c.trusted);
    }
}

// The whole rule asks the file system of the open file: a time long settled is trusted on
// a ramfs and not on proc.
TEST(SettleRule, TheWholeRuleAsksTheFileSystemOfTheOpenFile) {
    testing::RamfsMount ramfs;
    if (!ramfs.mounted()) GTEST_SKIP() << ramfs.refusal();
    SettleRule rule;
    const SettleReference since = SettleReference::now();
    for (const auto& [path, trusted] : {std::pair<std::string, bool>{ramfs.path(), true}, {"/proc/self", false}}) {
        SCOPED_TRACE(path);
        auto fd = sys::open(path, O_RDONLY | O_DIRECTORY);
        ASSERT_TRUE(fd);
        auto st = sys::fstat(fd->get(), path);
        ASSERT_TRUE(st);
        st->st_ctim = {since.at.tv_sec - 10, 1};
        EXPECT_EQ(rule.settled(fd->get(), *st, since), trusted);
    }
}

}  // namespace
}  // namespace vss::core::settle_rule_test
