#pragma once
// A directory created for one test and removed (recursively, read-only parts included)
// when the test ends.

#include <string>
#include <string_view>

namespace vss::testing {

class TempDir {
public:
    // Below TMPDIR (or /tmp).
    TempDir();
    // Below `base`; below TMPDIR where it is empty.
    explicit TempDir(const std::string& base);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + relative
    std::string join(std::string_view relative) const;

private:
    std::string path_;
};

// A directory for the tests of who a file lets in, whose file system keeps POSIX ACLs and
// user.* attributes and which every account may pass through: TMPDIR (or /tmp) where it
// is so, else the first of the build tree, /var/tmp and /tmp that is; empty where none is
// (the tests then skip, saying why).
const std::string& attribute_keeping_base();

// A directory for the tests of an entry made again on the inode number it had, whose file
// system gives a directory removed and made again at once its number back (a memory file
// system never does): chosen as attribute_keeping_base() is; empty where none does.
const std::string& number_reusing_base();

// Removes a tree without following links, making directories writable first.
void remove_tree(const std::string& path);

}  // namespace vss::testing
