#pragma once
// A path made unwritable for one test the way a user's system does it, undone by mend() or
// when the test ends (even on failure, so that the temporary tree can be removed):
//   - Immutable: the file or directory gets the immutable attribute (chattr +i);
//   - ReadOnlyBind: a directory is bind-mounted onto itself and the bind made read-only.
// Both need the right to (the tests run as root); where the system refuses, blocked() is
// false and refusal() says why, for the test to skip with.

#include <string>

namespace vss::testing {

class PathBlock {
public:
    virtual ~PathBlock() = default;
    bool blocked() const { return blocked_; }
    const std::string& refusal() const { return refusal_; }
    // Takes the block away; the path is as writable as before.
    virtual void mend() = 0;

protected:
    bool blocked_ = false;
    std::string refusal_;
};

class Immutable : public PathBlock {
public:
    explicit Immutable(std::string path);
    ~Immutable() override;
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    void mend() override;

private:
    std::string path_;
};

// Made read-only at once, or only bound (writable) until make_read_only(): a run started
// in between reaches the directory through the bind, and is then stopped by it.
class ReadOnlyBind : public PathBlock {
public:
    enum class From : bool { now, later };
    explicit ReadOnlyBind(std::string directory, From from = From::now);
    ~ReadOnlyBind() override;
    ReadOnlyBind(const ReadOnlyBind&) = delete;
    ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;
    bool bound() const { return mounted_; }
    // False (with refusal() saying why) where the bind or the remount is refused.
    bool make_read_only();
    void mend() override;

private:
    std::string directory_;
    bool mounted_ = false;
};

}  // namespace vss::testing
