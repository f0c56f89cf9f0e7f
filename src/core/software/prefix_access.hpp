#pragma once
// How software operations reach a prefix: the name rules for texts that become file
// names, descriptor-relative opens that never follow a link at the final component, the
// identity of an open directory, a directory flush, and unique temporary tokens.
//
// A failed call is the step failure naming its path and the system's reason ("cannot open
// P/bin: Permission denied (os error 13)", software_error.hpp); a comparison or a name rule
// that fails is the software inconsistency error without source. Only open_subdirectory
// hands back the system error unchanged. Descriptors returned are
// owned by the caller; nothing opened and not returned stays open.

#include <optional>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/software/identity.hpp"
#include "core/sys/file_attributes.hpp"
#include "core/sys/sys.hpp"

namespace vss::core::software {

// One normal path component with no "/", ":" or backslash, not ending in a space or ".".
bool is_plain_name(std::string_view text);
// Non-empty, no ":" or backslash, and every component a normal name ("a//b", "a/./b" and
// "a/" pass; "/a", "./a" and anything with ".." fail).
bool is_plain_relative_path(std::string_view text);

// ".quarn-prefix-" and the lower-case hex SHA-256 of the leaf's bytes.
std::string prefix_stage_name(std::string_view leaf);
Result<void> check_prefix_allocation(std::string_view leaf, std::string_view stage);

// Opens an absolute prefix path: the parent followed as given, the final component opened
// beneath it as a directory without following a link.
Result<sys::UniqueFd> open_prefix_directory(const std::string& path);

// Run as root in another account's prefix, what the command makes there is that account's
// while the answer lives (sys::hand_over_to_owner_of): the prefix directory's owner, or,
// for a prefix not made yet, the owner of the directory it is to be made in. A prefix that
// cannot be looked at hands nothing over; the steps that open it answer for it.
sys::HandOver hand_over_to_prefix_owner(const std::string& prefix_path);

// Opens a child directory beneath `dirfd` without following a link and reads its status.
// A child that does not exist gives nullopt.
Result<std::optional<sys::UniqueFd>> open_child_directory(int dirfd, const std::string& name);

// What stands at `name` beneath `dirfd`, not followed: nothing, a directory, or an entry of
// another kind (a file, a link, a special file).
enum class ChildKind { absent, directory, other };
Result<ChildKind> child_kind(int dirfd, const std::string& name);

// Opens a directory by a relative path, resolution kept beneath `dirfd` (no absolute path,
// no ".." above it, no link leading out, no link as the last component). The system error
// is returned unchanged.
sys::SysResult<sys::UniqueFd> open_subdirectory(int dirfd, const std::string& path);

// open_child_directory, requiring the child to exist with the expected identity.
Result<sys::UniqueFd> child_directory_identity(int dirfd, const std::string& name, const Identity& expected);

Result<Identity> read_fd_identity(int fd);

// Removes the empty directory `name` beneath `parent_fd` ("remove it through its
// descriptor"): its identity is proved again by name, without following a link, right
// before unlinkat(parent, name, AT_REMOVEDIR). Never recursive, never path-based. A name
// that is no longer that directory is the inconsistency error without source; a failed
// call (a directory that is not empty included) is the step failure.
Result<void> remove_child_directory(int parent_fd, const std::string& name, const Identity& expected);

// Opens "." beneath the descriptor, flushes it, closes it.
Result<void> fsync_directory(int dirfd);

// "<pid>-<real-time nanoseconds>-<process counter>", unique within and across processes.
Result<std::string> unique_temporary_token();

}  // namespace vss::core::software
