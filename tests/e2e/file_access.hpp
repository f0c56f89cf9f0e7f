#pragma once
// Who may read a file, as the tests of permissions and ownership look at it: its owner,
// group and mode, its POSIX access ACL (set and read as the system.posix_acl_access
// attribute, there being no ACL tools here) and its user.* attributes; and the accounts a
// root test process runs the program as.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/files.hpp"
#include "support/reachable_copy.hpp"
#include "support/scratch_accounts.hpp"

namespace vss::testing {

// The account whose tree the tests work in (alice), and another one (bob), both of which
// a root process can switch to: scratch accounts of this machine, each of its own group
// of the same number (support/scratch_accounts.hpp). Each is looked up, or made, when a
// test first asks for its number, never while the tests are only being listed. Where none
// can be had (not root), NO_ACCOUNT, and the tests that run as them skip
// (VSS_SKIP_WITHOUT_ACCOUNTS).
inline constexpr unsigned NO_ACCOUNT = static_cast<unsigned>(-1);

inline const ScratchAccount& alice_ids() {
    static const ScratchAccount ids = scratch_account("alice").value_or(ScratchAccount{NO_ACCOUNT, NO_ACCOUNT});
    return ids;
}
inline const ScratchAccount& bob_ids() {
    static const ScratchAccount ids = scratch_account("bob").value_or(ScratchAccount{NO_ACCOUNT, NO_ACCOUNT});
    return ids;
}

// A number of one of those accounts, read where it is used.
struct AccountNumber {
    const ScratchAccount& (*account)();
    bool group;
    operator unsigned() const { return group ? account().gid : account().uid; }
};
// An account and its group, as a run as that account takes them.
struct AccountPair {
    const ScratchAccount& (*account)();
    operator std::pair<unsigned, unsigned>() const { return {account().uid, account().gid}; }
};

inline constexpr AccountNumber ALICE{alice_ids, false};
inline constexpr AccountNumber ALICES_GROUP{alice_ids, true};
inline constexpr AccountNumber BOB{bob_ids, false};
inline constexpr AccountNumber BOBS_GROUP{bob_ids, true};
inline constexpr AccountPair ALICE_ACCOUNT{alice_ids};

// Why this process cannot act as alice and bob (not root, no account made, or no place
// they reach the program); empty where it can.
inline std::string accounts_refusal() {
    if (::geteuid() != 0) return "not root: the tests of other accounts switch to them";
    if (ALICE == NO_ACCOUNT || BOB == NO_ACCOUNT) return "no scratch account could be made here";
    return reachable_refusal(ALICE, ALICES_GROUP);
}

// In a test (or its fixture's SetUp): skips it where alice and bob cannot be had.
#define VSS_SKIP_WITHOUT_ACCOUNTS()                                                       \
    do {                                                                                  \
        if (const std::string vss_refusal_ = ::vss::testing::accounts_refusal(); !vss_refusal_.empty()) { \
            GTEST_SKIP() << vss_refusal_;                                                 \
        }                                                                                 \
    } while (false)

inline constexpr const char* ACCESS_ACL = "system.posix_acl_access";

// One entry of an access ACL attribute: tag, permissions, id (little-endian, as stored).
inline void append_acl_entry(std::string& acl, std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    for (unsigned shift : {0u, 8u}) acl.push_back(static_cast<char>((tag >> shift) & 0xff));
    for (unsigned shift : {0u, 8u}) acl.push_back(static_cast<char>((perm >> shift) & 0xff));
    for (unsigned shift : {0u, 8u, 16u, 24u}) acl.push_back(static_cast<char>((id >> shift) & 0xff));
}

// u::rw-, u:bob:rw-, g::---, m::rw-, o::---: shared with bob, not with the owning group;
// with another `mask`, bob gets only what it lets through.
inline std::string acl_sharing_with_bob(std::uint16_t mask = 06) {
    std::string acl{'\x02', '\0', '\0', '\0'};
    constexpr std::uint32_t NONE = 0xffffffff;
    append_acl_entry(acl, 0x01, 06, NONE);
    append_acl_entry(acl, 0x02, 06, BOB);
    append_acl_entry(acl, 0x04, 00, NONE);
    append_acl_entry(acl, 0x10, mask, NONE);
    append_acl_entry(acl, 0x20, 00, NONE);
    return acl;
}

// A directory's default ACL that lets bob into whatever is made in it: u::rwx,
// u:bob:rwx, g::r-x, m::rwx, o::r-x.
inline std::string default_acl_letting_in_bob() {
    std::string acl{'\x02', '\0', '\0', '\0'};
    constexpr std::uint32_t NONE = 0xffffffff;
    append_acl_entry(acl, 0x01, 07, NONE);
    append_acl_entry(acl, 0x02, 07, BOB);
    append_acl_entry(acl, 0x04, 05, NONE);
    append_acl_entry(acl, 0x10, 07, NONE);
    append_acl_entry(acl, 0x20, 05, NONE);
    return acl;
}
inline constexpr const char* DEFAULT_ACL = "system.posix_acl_default";

inline std::optional<std::string> attribute_of(const std::string& path, const std::string& name) {
    std::string value(4096, '\0');
    const ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (n < 0) return std::nullopt;
    value.resize(static_cast<std::size_t>(n));
    return value;
}

// Sets an attribute; the errno of a failure (a file system that keeps none), else 0.
inline int set_attribute(const std::string& path, const std::string& name, const std::string& value) {
    return ::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0 ? 0 : errno;
}

// What decides who may read a file.
struct Access {
    unsigned owner = 0;
    unsigned group = 0;
    mode_t mode = 0;
    std::optional<std::string> acl;
    std::map<std::string, std::string> user_attributes;
    bool operator==(const Access&) const = default;
};

inline void PrintTo(const Access& a, std::ostream* out) {
    *out << a.owner << ":" << a.group << " " << std::oct << a.mode << std::dec << (a.acl ? " with an ACL" : "");
    for (const auto& [name, value] : a.user_attributes) *out << " " << name << "=" << value;
}

inline Access access_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    Access a{st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777), attribute_of(path, ACCESS_ACL), {}};
    std::string names(4096, '\0');
    const ssize_t n = ::llistxattr(path.c_str(), names.data(), names.size());
    for (std::size_t at = 0; n > 0 && at < static_cast<std::size_t>(n); at = names.find('\0', at) + 1) {
        const std::string name = names.c_str() + at;
        if (name.starts_with("user.")) a.user_attributes[name] = attribute_of(path, name).value_or("");
    }
    return a;
}

// Whether `action` succeeds when taken by the account, in the supplementary `groups` too
// (a root process switches to it in a child for the one action).
inline bool acts_as(unsigned uid, unsigned gid, const std::vector<gid_t>& groups, const std::function<bool()>& action) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
        ::_exit(action() ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return false;
    EXPECT_NE(WEXITSTATUS(status), 2) << "cannot switch to " << uid;
    return WEXITSTATUS(status) == 0;
}

// Whether the account can open the file for reading.
inline bool opens_as(unsigned uid, unsigned gid, const std::string& path) {
    return acts_as(uid, gid, {}, [&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK) >= 0; });
}

// Gives every entry at and below `root` (links themselves, never followed) to the account.
inline void give_tree(const std::string& root, unsigned uid, unsigned gid) {
    namespace fs = std::filesystem;
    EXPECT_EQ(::lchown(root.c_str(), uid, gid), 0) << root;
    if (!fs::is_directory(fs::symlink_status(root))) return;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        EXPECT_EQ(::lchown(entry.path().c_str(), uid, gid), 0) << entry.path();
    }
}

// The entries at and below `root` (links not followed) that do not belong to uid:gid.
inline std::vector<std::string> not_owned_by(const std::string& root, unsigned uid, unsigned gid) {
    namespace fs = std::filesystem;
    std::vector<std::string> found;
    auto check = [&](const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 && (st.st_uid != uid || st.st_gid != gid)) {
            found.push_back(p.string() + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid));
        }
    };
    check(root);
    for (const auto& entry : fs::recursive_directory_iterator(root)) check(entry.path());
    return found;
}

}  // namespace vss::testing
