#pragma once
// A directory created for one test and removed (recursively, read-only parts included)
// when the test ends.

#include <string>
#include <string_view>

namespace vss::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + relative
    std::string join(std::string_view relative) const;

private:
    std::string path_;
};

// Removes a tree without following links, making directories writable first.
void remove_tree(const std::string& path);

}  // namespace vss::testing
