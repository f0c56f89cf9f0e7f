#pragma once
// Small file fixtures for tests. Failures throw: a broken fixture should stop the test.

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>

namespace vss::testing {

void write_file(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string read_file(const std::string& path);
bool exists(const std::string& path);  // without following a final link
void make_dirs(const std::string& path, mode_t mode = 0755);
void make_symlink(const std::string& target, const std::string& link_path);
mode_t mode_of(const std::string& path);  // permission bits, link not followed

// Writes `bytes` over the start of an existing file, as an editor saving in place does.
void write_in_place(const std::string& path, const std::string& bytes);
// The change time of the entry at `path` (a final link not followed).
struct timespec change_time_of(const std::string& path);

// Writes `bytes` over the start of an existing file and puts its access and modification
// times back: of its status, only the change time tells (and the size, when it grows).
void overwrite_keeping_times(const std::string& path, const std::string& bytes);

// Copies the tree at `from` to `to` (which must not exist): directories and files with
// their permission bits, links as links.
void copy_tree(const std::string& from, const std::string& to);

// Every entry below `root` (links not followed): relative path to a description,
// "dir 0755", "file 0644 <content>" or "link -> <target>". For comparing whole trees.
std::map<std::string, std::string> snapshot_tree(const std::string& root);

// The process's umask set for a scope (a program the test runs inherits it).
class UmaskFor {
public:
    explicit UmaskFor(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskFor() { ::umask(previous_); }
    UmaskFor(const UmaskFor&) = delete;
    UmaskFor& operator=(const UmaskFor&) = delete;

private:
    mode_t previous_;
};

}  // namespace vss::testing
