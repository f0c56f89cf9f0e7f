#pragma once
// A ramfs mounted for one test on a directory of its own, unmounted when the test ends.
// Its change times are stamped at the kernel's clock tick, as most file systems stamped
// them before Linux 6.13: two changes within one tick carry the same time. Mounting needs
// the right to (the tests run as root); where it is refused, mounted() is false and
// refusal() says why, for the test to skip with.
//
// A TmpfsMount is a small tmpfs mounted likewise on a directory the test names (empty),
// with the options it names ("nr_inodes=64"): a file system a test can fill up.

#include <string>
#include <string_view>
#include <utility>

#include "support/temp_dir.hpp"

namespace vss::testing {

class ScratchMount {
public:
    ScratchMount(std::string path, const char* type, const std::string& options);
    ~ScratchMount();
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& refusal() const { return refusal_; }
    const std::string& path() const { return path_; }
    std::string join(std::string_view relative) const { return path_ + "/" + std::string(relative); }

private:
    std::string path_;
    bool mounted_ = false;
    std::string refusal_;
};

class RamfsMount {
public:
    RamfsMount();

    bool mounted() const { return mount_.mounted(); }
    const std::string& refusal() const { return mount_.refusal(); }
    const std::string& path() const { return mount_.path(); }
    std::string join(std::string_view relative) const { return mount_.join(relative); }

private:
    TempDir dir_;
    ScratchMount mount_;
};

class TmpfsMount : public ScratchMount {
public:
    TmpfsMount(std::string path, const std::string& options) : ScratchMount(std::move(path), "tmpfs", options) {}
};

}  // namespace vss::testing
