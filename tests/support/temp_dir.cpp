#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace vss::testing {

namespace {

std::string default_base() {
    const char* base = std::getenv("TMPDIR");
    return base && *base ? base : "/tmp";
}

// Whether a file and a directory made below `base` take a user attribute, an access ACL
// and a default ACL.
bool keeps_attributes(const std::string& base) {
    std::string tmpl = base + "/vss-probe-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return false;
    const std::string file = tmpl + "/file";
    // u::rw-, u:0:r--, g::---, m::r--, o::--- (tag, permissions, id; little-endian).
    std::string acl{'\x02', '\0', '\0', '\0'};
    auto entry = [&](unsigned tag, unsigned perm, std::uint32_t id) {
        for (unsigned v : {tag & 0xff, tag >> 8, perm & 0xff, perm >> 8}) acl.push_back(static_cast<char>(v));
        for (unsigned shift : {0u, 8u, 16u, 24u}) acl.push_back(static_cast<char>((id >> shift) & 0xff));
    };
    entry(0x01, 06, 0xffffffff);
    entry(0x02, 04, 0);
    entry(0x04, 00, 0xffffffff);
    entry(0x10, 04, 0xffffffff);
    entry(0x20, 00, 0xffffffff);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool kept = fd >= 0;
    if (fd >= 0) ::close(fd);
    kept = kept && ::lsetxattr(file.c_str(), "user.vss-probe", "1", 1, 0) == 0;
    kept = kept && ::lsetxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
    kept = kept && ::lsetxattr(tmpl.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) == 0;
    remove_tree(tmpl);
    return kept;
}

// Whether a directory made below `base`, removed and made again at once, gets its inode
// number back.
bool gives_numbers_back(const std::string& base) {
    std::string tmpl = base + "/vss-probe-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return false;
    const std::string probe = tmpl + "/probe";
    struct stat first {}, again {};
    const bool same = ::mkdir(probe.c_str(), 0700) == 0 && ::lstat(probe.c_str(), &first) == 0 &&
                      ::rmdir(probe.c_str()) == 0 && ::mkdir(probe.c_str(), 0700) == 0 &&
                      ::lstat(probe.c_str(), &again) == 0 && again.st_ino == first.st_ino;
    remove_tree(tmpl);
    return same;
}

// Whether every account may pass through `base` and each directory above it: the tests of
// who a file lets in run the program as other accounts on trees made there.
bool passable_by_all(const std::string& base) {
    std::filesystem::path at = std::filesystem::absolute(base);
    for (;; at = at.parent_path()) {
        struct stat st {};
        if (::stat(at.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
        if (at == at.parent_path()) return true;
    }
}

bool keeps_attributes_for_all(const std::string& base) { return passable_by_all(base) && keeps_attributes(base); }

// The first of TMPDIR (or /tmp), the build tree, /var/tmp and /tmp whose file system has
// `property`; empty where none has.
std::string first_base_that(bool (*property)(const std::string& base)) {
    for (const std::string& candidate :
         {default_base(), std::string(VSS_BUILD_TREE), std::string("/var/tmp"), std::string("/tmp")}) {
        if (property(candidate)) return candidate;
    }
    return std::string();
}

}  // namespace

const std::string& attribute_keeping_base() {
    static const std::string base = first_base_that(keeps_attributes_for_all);
    return base;
}

const std::string& number_reusing_base() {
    static const std::string base = first_base_that(gives_numbers_back);
    return base;
}

TempDir::TempDir() : TempDir(std::string()) {}

TempDir::TempDir(const std::string& base) {
    std::string tmpl = (base.empty() ? default_base() : base) + "/vss-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    // Canonical, so tests compare against what the program prints for the path.
    path_ = std::filesystem::canonical(tmpl).string();
}

TempDir::~TempDir() { remove_tree(path_); }

std::string TempDir::join(std::string_view relative) const { return path_ + "/" + std::string(relative); }

void remove_tree(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    if (ec) return;
    if (fs::is_directory(status)) {
        ::chmod(path.c_str(), 0700);
        for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            remove_tree(it->path().string());
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

}  // namespace vss::testing
