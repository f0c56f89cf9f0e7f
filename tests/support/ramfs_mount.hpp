#pragma once
// A ramfs mounted for one test on a directory of its own, unmounted when the test ends.
// Its change times are stamped at the kernel's clock tick, as most file systems stamped
// them before Linux 6.13: two changes within one tick carry the same time. Mounting needs
// the right to (the tests run as root); where it is refused, mounted() is false and
// refusal() says why, for the test to skip with.

#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace vss::testing {

class RamfsMount {
public:
    RamfsMount();
    ~RamfsMount();
    RamfsMount(const RamfsMount&) = delete;
    RamfsMount& operator=(const RamfsMount&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& refusal() const { return refusal_; }
    const std::string& path() const { return path_; }
    std::string join(std::string_view relative) const { return path_ + "/" + std::string(relative); }

private:
    TempDir dir_;
    std::string path_ = dir_.join("ramfs");
    bool mounted_ = false;
    std::string refusal_;
};

}  // namespace vss::testing
