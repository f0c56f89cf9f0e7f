#pragma once
// A directory the system refuses to change, for one test: made immutable (`chattr +i`: no
// name in it may be made, removed or renamed; EPERM), or bind-mounted on itself and then
// made read-only (EROFS). Both need root; where the system refuses the block itself, held()
// is false and refusal() says why, for the test to skip with. The block is lifted by lift()
// or, whatever the test did, when the object ends, so that the tree can be removed.

#include <string>
#include <utility>

namespace vss::testing {

class DirectoryBlock {
public:
    DirectoryBlock(const DirectoryBlock&) = delete;
    DirectoryBlock& operator=(const DirectoryBlock&) = delete;

    bool held() const { return held_; }
    const std::string& refusal() const { return refusal_; }

protected:
    explicit DirectoryBlock(std::string path) : path_(std::move(path)) {}
    ~DirectoryBlock() = default;

    std::string path_;
    bool held_ = false;
    std::string refusal_;
};

class ImmutableDirectory : public DirectoryBlock {
public:
    explicit ImmutableDirectory(std::string path);
    ~ImmutableDirectory() { lift(); }
    void lift();
};

// Mounted (writable) when made, so that a run started afterwards reaches the directory
// through the mount; read-only from make_read_only() on.
class ReadOnlyBind : public DirectoryBlock {
public:
    explicit ReadOnlyBind(std::string path);
    ~ReadOnlyBind() { lift(); }
    // False (with refusal() saying why) where the remount is refused.
    bool make_read_only();
    void lift();
};

}  // namespace vss::testing
