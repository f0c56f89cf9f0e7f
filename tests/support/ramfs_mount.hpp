#pragma once
// A small file system mounted for one test on a directory of its own, unmounted when the
// test ends. Mounting needs the right to (the tests run as root); where it is refused,
// mounted() is false and refusal() says why, for the test to skip with.
//   - RamfsMount: its change times are stamped at the kernel's clock tick, as most file
//     systems stamped them before Linux 6.13: two changes within one tick carry the same
//     time.
//   - TmpfsMount: a tmpfs of bounded room (`limits`, e.g. "size=1m,nr_inodes=64"), that a
//     test can fill to the last block or inode.
// Given `at` (an empty directory of the test's, left there afterwards), it is mounted there
// instead.

#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace vss::testing {

class ScratchMount {
public:
    ScratchMount(const std::string& type, const std::string& options, const std::string& at = "");
    ~ScratchMount();
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& refusal() const { return refusal_; }
    const std::string& path() const { return path_; }
    std::string join(std::string_view relative) const { return path_ + "/" + std::string(relative); }

private:
    TempDir dir_;
    std::string path_;
    bool mounted_ = false;
    std::string refusal_;
};

class RamfsMount : public ScratchMount {
public:
    RamfsMount() : ScratchMount("ramfs", "mode=0755") {}
};

class TmpfsMount : public ScratchMount {
public:
    explicit TmpfsMount(const std::string& limits, const std::string& at = "")
        : ScratchMount("tmpfs", "mode=0755," + limits, at) {}
};

}  // namespace vss::testing
