#pragma once
// A directory the system refuses to change, for one test: made immutable (`chattr +i`: no
// name in it may be made, removed or renamed; EPERM), or bind-mounted on itself and then
// made read-only (EROFS). Both need root; where the system refuses the block itself, held()
// is false and refusal() says why, for the test to skip with. The block is lifted by lift()
// or, whatever the test did, when the object ends, so that the tree can be removed.

#include <string>

namespace vss::testing {

class ImmutableDirectory {
public:
    explicit ImmutableDirectory(std::string path);
    ~ImmutableDirectory() { lift(); }
    ImmutableDirectory(const ImmutableDirectory&) = delete;
    ImmutableDirectory& operator=(const ImmutableDirectory&) = delete;

    bool held() const { return held_; }
    const std::string& refusal() const { return refusal_; }
    void lift();

private:
    std::string path_;
    bool held_ = false;
    std::string refusal_;
};

// Mounted (writable) when made, so that a run started afterwards reaches the directory
// through the mount; read-only from make_read_only() on.
class ReadOnlyBind {
public:
    explicit ReadOnlyBind(std::string path);
    ~ReadOnlyBind() { lift(); }
    ReadOnlyBind(const ReadOnlyBind&) = delete;
    ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;

    // False (with refusal() saying why) where the remount is refused.
    bool make_read_only();
    bool held() const { return mounted_; }
    const std::string& refusal() const { return refusal_; }
    void lift();

private:
    std::string path_;
    bool mounted_ = false;
    std::string refusal_;
};

}  // namespace vss::testing
