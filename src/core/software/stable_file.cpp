/*
 * Reads one file beneath a directory descriptor and hands out its bytes only when three status
 * reads agree: one on the descriptor before the read, one on it after, and one by name at the end.
 * The descriptor's statuses show a change of size or modification time, the named one a replaced
 * file or an added link.
 */
#include "core/software/stable_file.hpp"

#include "core/software/software_error.hpp"
#include "core/sys/sys.hpp"

namespace vss::core::software {

namespace {

bool same_time(const struct stat& a, const struct stat& b) {
    return sys::same_time(a.st_mtim, b.st_mtim);
}

}  // namespace

Result<std::optional<std::string>> read_stable_file(int dirfd, const std::string& name, std::size_t cap) {
    // Non-blocking, so that a FIFO under the name cannot hold the read.
    auto fd = sys::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0, name);
    if (!fd) {
        if (fd.error().not_found()) return std::optional<std::string>();
        return open_failed(step_on("cannot open", dirfd, name), fd.error());
    }
    auto first = sys::fstat(fd->get(), name);
    if (!first) return step_failed(step_on("cannot inspect", dirfd, name), first.error());
    if (!S_ISREG(first->st_mode) || first->st_nlink != 1 || static_cast<std::uint64_t>(first->st_size) > cap) {
        return software_inconsistency_into();
    }
    // One byte more than the cap is asked for, so growth shows up as extra bytes: with a cap and
    // first size of 10, an eleventh byte gives 11 against 10 and fails the size comparison.
    std::string bytes(cap + 1, '\0');
    auto n = sys::pread_full(fd->get(), bytes.data(), bytes.size(), 0, name);
    if (!n) return step_failed(step_on("cannot read", dirfd, name), n.error());
    bytes.resize(*n);
    auto again = sys::fstat(fd->get(), name);
    if (!again) return step_failed(step_on("cannot inspect", dirfd, name), again.error());
    auto named = sys::fstatat(dirfd, name, AT_SYMLINK_NOFOLLOW, name);
    if (!named) return step_failed(step_on("cannot inspect", dirfd, name), named.error());
    const bool stable = bytes.size() == static_cast<std::size_t>(first->st_size) && again->st_size == first->st_size &&
                        same_time(*first, *again) && named->st_dev == first->st_dev &&
                        named->st_ino == first->st_ino && named->st_nlink == 1 && !S_ISLNK(named->st_mode);
    if (!stable) return software_inconsistency_into();
    return std::optional<std::string>(std::move(bytes));
}

}  // namespace vss::core::software
