/*
 * Opens and inspects directories relative to descriptors, and holds the name rules that go with
 * this. open_prefix_directory turns a path into a descriptor by way of its parent, and the child
 * functions then take names relative to a descriptor. open_subdirectory does the descending for
 * the prefix and its children alike. Identities read through read_fd_identity let a caller compare
 * an opened directory with one it has recorded.
 */
#include "core/software/prefix_access.hpp"

#include <linux/openat2.h>

#include <atomic>

#include "core/digest/sha256.hpp"
#include "core/fs/path.hpp"
#include "core/software/software_error.hpp"

namespace vss::core::software {

namespace {

bool has_forbidden_character(std::string_view text) {
    return text.find_first_of(":\\") != std::string_view::npos;
}

constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

// Where the kernel has no beneath-resolution: one component at a time, no link followed
// anywhere and no ".." at all, which keeps resolution beneath the directory.
sys::SysResult<sys::UniqueFd> open_directory_stepwise(int dirfd, const std::string& path) {
    if (path.empty()) return std::unexpected(sys::SysError{"open", path, ENOENT});
    // The walk starts on a duplicate because fd closes its old descriptor at each step, which
    // would otherwise close the caller's dirfd.
    auto current = sys::dup(dirfd);
    if (!current) return std::unexpected(current.error());
    sys::UniqueFd fd = std::move(*current);
    for (std::string_view component : path_components(path)) {
        if (component == ".") continue;
        // EXDEV is also what openat2 gives for a path that leaves the directory. This walk refuses
        // more: "a/../b" fails here although it stays beneath.
        if (component == "/" || component == "..") return std::unexpected(sys::SysError{"open", path, EXDEV});
        auto next = sys::openat(fd.get(), std::string(component), DIRECTORY_FLAGS, 0, path);
        if (!next) return std::unexpected(next.error());
        fd = std::move(*next);
    }
    return fd;
}

}  // namespace

// Dots are refused only at the end or as the whole name: "1.0.52" passes, while "vesk.", "..",
// "a/b" and "c:" do not.
bool is_plain_name(std::string_view text) {
    if (text.empty() || text == "." || text == "..") return false;
    if (text.find_first_of("/:\\") != std::string_view::npos) return false;
    return text.back() != ' ' && text.back() != '.';
}

bool is_plain_relative_path(std::string_view text) {
    if (text.empty() || has_forbidden_character(text)) return false;
    for (std::string_view component : path_components(text)) {
        if (component == "/" || component == "." || component == "..") return false;
    }
    return true;
}

// The name follows from the leaf alone, so check_prefix_allocation can compute it again and
// compare. The digest text loses its leading DIGEST_PREFIX, which leaves a fixed length for a leaf
// of any length.
std::string prefix_stage_name(std::string_view leaf) {
    std::string digest = sha256_digest_text(leaf);
    return ".quarn-prefix-" + digest.substr(DIGEST_PREFIX.size());
}

Result<void> check_prefix_allocation(std::string_view leaf, std::string_view stage) {
    if (!is_plain_name(leaf) || stage != prefix_stage_name(leaf)) return software_inconsistency_into();
    return {};
}

sys::SysResult<sys::UniqueFd> open_subdirectory(int dirfd, const std::string& path) {
    auto fd = sys::openat2(dirfd, path, DIRECTORY_FLAGS, 0, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    // Only a kernel without the call leads to the stepwise walk; another failure is returned as it
    // is. O_NOFOLLOW covers just the last component, so openat2 may follow an earlier link that
    // stays beneath, which the walk refuses.
    if (!fd && fd.error().err == ENOSYS) return open_directory_stepwise(dirfd, path);
    return fd;
}

Result<sys::UniqueFd> open_prefix_directory(const std::string& path) {
    std::optional<std::string> name = file_name(path);
    std::optional<std::string> parent = parent_path(path);
    if (!name || !parent) return software_inconsistency_into();
    // A bare name has the empty parent, which does not open.
    auto parent_fd = sys::open(*parent, O_PATH | O_DIRECTORY);
    if (!parent_fd) return step_failed("cannot open " + (parent->empty() ? path : *parent), parent_fd.error());
    auto fd = open_subdirectory(parent_fd->get(), *name);
    if (!fd) return open_failed("cannot open " + path, fd.error());
    return std::move(*fd);
}

sys::HandOver hand_over_to_prefix_owner(const std::string& prefix_path) {
    if (sys::effective_user() != 0) return nullptr;
    std::optional<std::string> name = file_name(prefix_path);
    std::optional<std::string> parent = parent_path(prefix_path);
    if (!name || !parent || parent->empty()) return nullptr;
    auto parent_fd = sys::open(*parent, O_PATH | O_DIRECTORY);
    if (!parent_fd) return nullptr;
    auto prefix = sys::openat(parent_fd->get(), *name, O_PATH | O_DIRECTORY | O_NOFOLLOW, 0, prefix_path);
    // A prefix that does not exist yet is no obstacle: the owner of its parent directory then
    // stands in. Other failures give null, the same answer as for a user who is not root.
    if (!prefix && !prefix.error().not_found()) return nullptr;
    auto handed = sys::hand_over_to_owner_of(prefix ? prefix->get() : parent_fd->get(), prefix_path);
    return handed ? std::move(*handed) : nullptr;
}

Result<std::optional<sys::UniqueFd>> open_child_directory(int dirfd, const std::string& name) {
    auto fd = open_subdirectory(dirfd, name);
    if (!fd) {
        if (fd.error().not_found()) return std::optional<sys::UniqueFd>();
        return open_failed(step_on("cannot open", dirfd, name), fd.error());
    }
    auto st = sys::fstat(fd->get(), name);
    if (!st) return step_failed(step_on("cannot inspect", dirfd, name), st.error());
    return std::optional<sys::UniqueFd>(std::move(*fd));
}

Result<ChildKind> child_kind(int dirfd, const std::string& name) {
    auto st = sys::fstatat(dirfd, name, AT_SYMLINK_NOFOLLOW);
    if (!st) {
        if (st.error().not_found()) return ChildKind::absent;
        return step_failed(step_on("cannot inspect", dirfd, name), st.error());
    }
    return S_ISDIR(st->st_mode) ? ChildKind::directory : ChildKind::other;
}

Result<sys::UniqueFd> child_directory_identity(int dirfd, const std::string& name, const Identity& expected) {
    VSS_TRY(std::optional<sys::UniqueFd> child, open_child_directory(dirfd, name));
    if (!child) return software_inconsistency_into();
    VSS_TRY(Identity found, read_fd_identity(child->get()));
    if (found != expected) return software_inconsistency_into();
    // The descriptor returned is the one whose identity was compared, so renaming the child
    // afterwards does not put another directory in its place for the caller.
    return std::move(*child);
}

Result<Identity> read_fd_identity(int fd) {
    auto st = sys::fstat(fd, "");
    if (!st) return step_failed(step_on("cannot inspect", fd), st.error());
    return identity_of(*st);
}

Result<void> remove_child_directory(int parent_fd, const std::string& name, const Identity& expected) {
    auto st = sys::fstatat(parent_fd, name, AT_SYMLINK_NOFOLLOW);
    if (!st) return step_failed(step_on("cannot inspect", parent_fd, name), st.error());
    if (!S_ISDIR(st->st_mode) || identity_of(*st) != expected) return software_inconsistency_into();
    // AT_REMOVEDIR removes an empty directory only; one that still has entries stays and the step
    // fails.
    return step_result(step_on("cannot remove", parent_fd, name), sys::unlinkat(parent_fd, name, AT_REMOVEDIR));
}

Result<void> fsync_directory(int dirfd) {
    return step_result(step_on("cannot flush", dirfd), sys::fsync_directory(dirfd, "."));
}

Result<std::string> unique_temporary_token() {
    static std::atomic<std::uint64_t> counter{0};
    struct timespec now = sys::realtime_now();
    if (now.tv_sec < 0) return software_inconsistency_into();
    // Seconds times 1000000000 can exceed 64 bits for a large clock value, hence the wider type.
    // std::to_string does not take it, so the digits are put in front one by one: 120 grows as
    // "0", "20", "120".
    unsigned __int128 nanos = static_cast<unsigned __int128>(now.tv_sec) * 1000000000u +
                              static_cast<unsigned __int128>(now.tv_nsec);
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(nanos % 10)));
        nanos /= 10;
    } while (nanos != 0);
    // The sequence number keeps tokens of one process apart when two calls read the same clock
    // value, also across threads, since the increment is atomic.
    std::uint64_t sequence = counter.fetch_add(1);
    return std::to_string(static_cast<std::uint32_t>(sys::getpid())) + "-" + digits + "-" + std::to_string(sequence);
}

}  // namespace vss::core::software
