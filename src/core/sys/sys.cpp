/*
 * Carries out the system calls and turns each failure into a SysError with the operation, the path
 * text to show and the errno. A typical call on a name asks the fault hook first, then builds a
 * Route, which may replace an absolute path by a descriptor and a name below a held directory, and
 * only then enters the kernel. Opens that create, mkdirat and symlinkat also pass through the
 * hand-over helpers, which try as the owner in force before trying as this process. The plain path
 * forms delegate with AT_FDCWD, the one value for which Route looks for a held directory.
 */
#include "core/sys/sys.hpp"

#include "core/sys/confinement.hpp"
#include "core/sys/hand_over.hpp"

#include <linux/openat2.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vss::core::sys {

namespace {

// Built on first use, so it can be asked for during the start of other static objects as well.
FaultHook& fault_hook() {
    static FaultHook hook;
    return hook;
}

bool& fault_hook_keeps_one_thread() {
    static bool one = false;
    return one;
}

// Runs the fault hook; returns the errno to fail with, or 0.
int injected(std::string_view op, std::string_view path) {
    FaultHook& hook = fault_hook();
    return hook ? hook(op, path) : 0;
}

SysError error(std::string_view op, std::string_view path, int err) {
    return SysError{std::string(op), std::string(path), err};
}

// The result views one of the two arguments and must not outlive the caller's strings.
std::string_view shown_or(std::string_view shown, const std::string& name) {
    return shown.empty() ? std::string_view(name) : shown;
}

// Returns from the function it stands in, which must itself return a SysResult. The expression is
// evaluated once, and the loop form makes the macro a single statement.
#define VSS_HAND_OVER(expr)                                                   \
    do {                                                                      \
        if (auto vss_handed_ = (expr); !vss_handed_) return std::unexpected(vss_handed_.error()); \
    } while (false)

// Stands before the real call, so an injected failure leaves the file system untouched. `op` and
// `path` are evaluated twice on a fault, so they should be plain values.
#define VSS_INJECT(op, path)                                                  \
    do {                                                                      \
        if (int vss_fault_ = injected(op, path)) return std::unexpected(error(op, path, vss_fault_)); \
    } while (false)

// Reads errno, so `rc` has to come straight from the call, with nothing in between that could
// change it.
SysResult<void> check(int rc, std::string_view op, std::string_view path) {
    if (rc == -1) return std::unexpected(error(op, path, errno));
    return {};
}

// Where a call given `dirfd` and `name` runs: beneath a held directory when the name is
// an absolute path below one (see confinement.hpp), else as given. `err` is set when the
// way there failed; the call then fails with it and changes nothing.
class Route {
public:
    // Keeps a pointer to `name`, not a copy, so the string has to outlive the route. A real
    // descriptor is taken as it stands, and so is a relative name, for which reach_confined
    // answers none.
    Route(int dirfd, const std::string& name, OwnPath own = OwnPath::through_descriptor) : dirfd_(dirfd), name_(&name) {
        if (dirfd != AT_FDCWD) return;
        auto reached = reach_confined(name, own);
        if (!reached) return;
        if (!*reached) {
            // dirfd_ and name_ still hold the caller's path here, so a caller must test `err`
            // before using them, or the call would run on the unconfined path.
            err = reached->error();
            return;
        }
        reached_ = std::move(**reached);
        dirfd_ = reached_->dirfd;
        // Points into this object's own reached_, so a Route has to stay where it was built.
        name_ = &reached_->name;
    }
    bool confined() const { return reached_.has_value(); }
    int dirfd() const { return dirfd_; }
    const char* name() const { return name_->c_str(); }
    int err = 0;

private:
    int dirfd_;
    const std::string* name_;
    // Keeps the hold and the last directory opened on the way alive for as long as dirfd_ is in
    // use.
    std::optional<Reached> reached_;
};

// While a hand-over is in force (hand_over.hpp), an entry is made under the calling
// thread's file-system identity set to the hand-over's owner, so that it is that
// account's from the moment it exists: a run stopped right after the creation leaves
// nothing of root's. Where that account may not make it there (a directory it cannot
// write), it is made as this process and handed over right after, as hand_over.hpp says.
class CreatingAs {
public:
    // Both calls return the identity that was set before, which the destructor puts back. The raw
    // system calls act on the calling thread alone. The order follows the declaration of the
    // members: group, then user.
    explicit CreatingAs(const EntryOwner& owner)
        : group_(static_cast<gid_t>(::syscall(SYS_setfsgid, owner.group))),
          user_(static_cast<uid_t>(::syscall(SYS_setfsuid, owner.user))) {}
    ~CreatingAs() {
        // The user first: back to root, it may set the group again.
        ::syscall(SYS_setfsuid, user_);
        ::syscall(SYS_setfsgid, group_);
    }
    // A copy would set the identity back a second time, perhaps in the middle of another creation.
    CreatingAs(const CreatingAs&) = delete;
    CreatingAs& operator=(const CreatingAs&) = delete;

private:
    gid_t group_;
    uid_t user_;
};

// What a creation under the owner's identity answers: made (or failed for a reason of its
// own), or refused to that account, to be made as this process instead.
bool refused_to_owner(int err) { return err == EACCES || err == EPERM; }

// Makes `make` (-1 on failure) under the owner's identity: its result and its errno, read
// before the identity is set back.
template <class Make>
std::pair<long, int> made_as(const EntryOwner& owner, Make make) {
    const CreatingAs as(owner);
    const long result = make();
    // The errno means something only when the result is -1.
    return {result, errno};
}

// Opens as `open(flags)` does, an open that may create made under the hand-over's owner
// (see above). Made as this process instead, it creates exclusively, so that what is
// handed over is the file this open made, through its descriptor; a file found there is
// opened as found and keeps its owner.
template <class Open>
SysResult<UniqueFd> open_handing_over(int flags, std::string_view shown, Open open) {
    // Without O_CREAT there is no new entry to own, so the hand-over is not even looked up.
    const std::optional<EntryOwner> owner = (flags & O_CREAT) != 0 ? new_entry_owner() : std::nullopt;
    if (owner) {
        const auto [fd, err] = made_as(*owner, [&] { return open(flags); });
        if (fd != -1) return UniqueFd(static_cast<int>(fd));
        // ENOSPC, or EEXIST for a caller's own O_EXCL, is final here; only a lack of permission
        // leads to a try as this process.
        if (!refused_to_owner(err)) return std::unexpected(error("open", shown, err));
        // Made, or else found, by the next loop; a file removed in between is looked for again.
        for (int tries = 0;; ++tries) {
            long made = open(flags | O_EXCL);
            if (made != -1) {
                UniqueFd opened(static_cast<int>(made));
                VSS_HAND_OVER(hand_over_made(opened.get(), shown));
                return opened;
            }
            // A caller that asked for O_EXCL itself wants to hear EEXIST; for others it means
            // there is a file to open as found.
            if (errno != EEXIST || (flags & O_EXCL) != 0) return std::unexpected(error("open", shown, errno));
            // Without O_CREAT, so that this open cannot create a file that would then miss its
            // hand-over.
            long found = open(flags & ~O_CREAT);
            if (found != -1) return UniqueFd(static_cast<int>(found));
            // ENOENT means the file vanished between the two opens. `tries` runs 0, 1, 2, so after
            // the third round the error goes to the caller instead of looping on.
            if (errno != ENOENT || tries == 2) return std::unexpected(error("open", shown, errno));
        }
    }
    long fd = open(flags);
    if (fd == -1) return std::unexpected(error("open", shown, errno));
    return UniqueFd(static_cast<int>(fd));
}

// Makes an entry of `kind` with `make` (mkdirat, symlinkat) under the hand-over's owner
// when one is in force (see above).
template <class Make>
SysResult<void> make_handing_over(int dirfd, const char* name, mode_t kind, std::string_view op,
                                  std::string_view shown, Make make) {
    const std::optional<EntryOwner> owner = new_entry_owner();
    if (owner) {
        const auto [rc, err] = made_as(*owner, make);
        if (rc == 0) return {};
        // A refusal made nothing, so `make` can run once more below, this time as this process.
        if (!refused_to_owner(err)) return std::unexpected(error(op, shown, err));
    }
    if (make() == -1) return std::unexpected(error(op, shown, errno));
    if (!owner) return {};
    // Reached only when the owner was refused and this process made the entry. `dirfd` and `name`
    // must be the ones `make` used, since the entry is looked up again there.
    return hand_over_made_at(dirfd, name, kind, shown);
}

// The mode change without following a link (Linux 6.6); none where unknown (ENOSYS).
#if defined(SYS_fchmodat2)
constexpr long FCHMODAT2 = SYS_fchmodat2;
#elif defined(__x86_64__) || defined(__aarch64__)
// The number of the call on these two architectures, for headers that do not name it yet.
constexpr long FCHMODAT2 = 452;
#else
// No system call has this number, so the kernel answers ENOSYS and mode_without_following goes on
// to its second way.
constexpr long FCHMODAT2 = -1;
#endif

// The mode of the entry `name` beneath `dirfd` itself, without /proc: by the kernel's own
// call, or else through a descriptor of the entry opened without following a link
// (non-blocking, so that a pipe cannot stall it). A link is refused with ELOOP.
int mode_without_following(int dirfd, const char* name, mode_t mode) {
    int rc = retry_interrupted(
        [&] { return static_cast<int>(::syscall(FCHMODAT2, dirfd, name, mode, AT_SYMLINK_NOFOLLOW)); });
    // Only ENOSYS says that the call is unknown. An ENOENT or EPERM is the real answer and is not
    // tried again.
    if (rc == 0 || errno != ENOSYS) {
        // The open further down reports a link as ELOOP, so both ways give the caller the same
        // errno.
        if (rc == -1 && errno == EOPNOTSUPP) errno = ELOOP;
        return rc;
    }
    const int fd = retry_interrupted(
        [&] { return ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
    if (fd == -1) return -1;
    const UniqueFd entry(fd);
    return retry_interrupted([&] { return ::fchmod(entry.get(), mode); });
}

// Belongs right after each Route: it turns a failed walk into the caller's error before the route
// is used.
#define VSS_ROUTE_FAILED(route, op, path) \
    do {                                   \
        if ((route).err != 0) return std::unexpected(error(op, path, (route).err)); \
    } while (false)

}  // namespace

// A reason set by the caller replaces the system's text altogether. Otherwise ENOENT reads "No
// such file or directory (os error 2)".
std::string SysError::text() const {
    if (!reason.empty()) return reason;
    std::string out = std::strerror(err);
    out += " (os error " + std::to_string(err) + ")";
    return out;
}

// A negative number stands for no descriptor and is not closed. `fd` must not be the one already
// held, because that one is closed first.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

SysResult<UniqueFd> open(const std::string& path, int flags, mode_t mode) {
    return openat(AT_FDCWD, path, flags, mode);
}

SysResult<UniqueFd> openat(int dirfd, const std::string& name, int flags, mode_t mode, std::string_view shown) {
    std::string_view p = shown_or(shown, name);
    VSS_INJECT("open", p);
    Route route(dirfd, name);
    VSS_ROUTE_FAILED(route, "open", p);
    // The walk has checked only the directories on the way; a link at the last name could still
    // lead outside. Elsewhere the caller's flags stand.
    if (route.confined()) flags |= O_NOFOLLOW;
    // The flags come in as a parameter because open_handing_over may call this several times, with
    // O_EXCL added or O_CREAT taken away.
    return open_handing_over(flags, p, [&](int with) -> long {
        return retry_interrupted([&] { return ::openat(route.dirfd(), route.name(), with | O_CLOEXEC, mode); });
    });
}

// The copy gets the first free number from `lowest` up: with 3 it stays clear of the standard
// descriptors. It is closed on exec even when the original is not.
SysResult<UniqueFd> dup(int fd, int lowest) {
    VSS_INJECT("dup", "");
    int d = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
    if (d == -1) return std::unexpected(error("dup", "", errno));
    return UniqueFd(d);
}

// Builds no Route: the kernel resolves the path from `dirfd` under the limits in `resolve`.
SysResult<UniqueFd> openat2(int dirfd, const std::string& path, int flags, mode_t mode,
                            std::uint64_t resolve, std::string_view shown) {
    std::string_view p = shown_or(shown, path);
    VSS_INJECT("openat2", p);
    return open_handing_over(flags, p, [&](int with) -> long {
        // The kernel refuses fields it does not expect to be set, so the whole structure starts at
        // zero.
        struct open_how how{};
        how.flags = static_cast<std::uint64_t>(with | O_CLOEXEC);
        // openat2 fails with EINVAL for a mode on an open that creates nothing, where openat
        // ignores it. Worked out from `with`, since a later try may come without O_CREAT.
        how.mode = (with & (O_CREAT | O_TMPFILE)) ? mode : 0;
        how.resolve = resolve;
        return retry_interrupted([&] { return ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how); });
    });
}

// May return fewer bytes than asked for; 0 means the end of the file.
SysResult<std::size_t> read(int fd, void* buf, std::size_t size, std::string_view shown) {
    VSS_INJECT("read", shown);
    ssize_t n = retry_interrupted([&] { return ::read(fd, buf, size); });
    if (n == -1) return std::unexpected(error("read", shown, errno));
    return static_cast<std::size_t>(n);
}

// Leaves the descriptor's own position alone. The fault hook sees it as "read" too.
SysResult<std::size_t> pread(int fd, void* buf, std::size_t size, off_t offset, std::string_view shown) {
    VSS_INJECT("read", shown);
    ssize_t n = retry_interrupted([&] { return ::pread(fd, buf, size, offset); });
    if (n == -1) return std::unexpected(error("read", shown, errno));
    return static_cast<std::size_t>(n);
}

// A result smaller than `size` means the file ended there: for 10 bytes asked of a file with 4
// left, the rounds give 4 and then 0, and 4 is returned. After an error the count read so far is
// lost.
SysResult<std::size_t> pread_full(int fd, void* buf, std::size_t size, off_t offset, std::string_view shown) {
    auto* out = static_cast<char*>(buf);
    std::size_t done = 0;
    while (done < size) {
        auto n = pread(fd, out + done, size - done, offset + static_cast<off_t>(done), shown);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        done += *n;
    }
    return done;
}

// The hook is asked once, before the first byte, not for each part. A real failure can come after
// some bytes are already written, and the caller is not told how many. Empty input succeeds
// without a write.
SysResult<void> write_all(int fd, std::string_view bytes, std::string_view shown) {
    VSS_INJECT("write", shown);
    while (!bytes.empty()) {
        ssize_t n = retry_interrupted([&] { return ::write(fd, bytes.data(), bytes.size()); });
        if (n == -1) return std::unexpected(error("write", shown, errno));
        // The kernel may take only part: of 10 bytes with 4 written, the next round offers the
        // other 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

SysResult<void> pwrite_all(int fd, std::string_view bytes, off_t offset, std::string_view shown) {
    VSS_INJECT("write", shown);
    while (!bytes.empty()) {
        ssize_t n = retry_interrupted([&] { return ::pwrite(fd, bytes.data(), bytes.size(), offset); });
        if (n == -1) return std::unexpected(error("write", shown, errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
        // Moves together with the bytes dropped: after 4 bytes at offset 100 the rest goes to 104.
        offset += n;
    }
    return {};
}

// Starts at the descriptor's current position, not at the beginning of the file.
SysResult<std::string> read_to_end(int fd, std::string_view shown, std::size_t max_bytes) {
    std::string out;
    char buf[65536];
    while (true) {
        auto n = read(fd, buf, sizeof buf, shown);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return out;
        // Tested before the append, so `out` never exceeds the limit. Exactly `max_bytes` is
        // accepted, one byte more is EFBIG.
        if (out.size() + *n > max_bytes) return std::unexpected(error("read", shown, EFBIG));
        out.append(buf, *n);
    }
}

SysResult<void> fsync(int fd, std::string_view shown) {
    VSS_INJECT("fsync", shown);
    return check(retry_interrupted([&] { return ::fsync(fd); }), "fsync", shown);
}

// Flushes the whole file system that `fd` lies on, not just this file.
SysResult<void> syncfs(int fd, std::string_view shown) {
    VSS_INJECT("syncfs", shown);
    return check(retry_interrupted([&] { return ::syncfs(fd); }), "syncfs", shown);
}

SysResult<void> fsync_directory(int dirfd, std::string_view shown) {
    // Opens the directory anew because `dirfd` may be a path-only descriptor, as those opened by
    // hold_directory are, and fsync does not take one.
    auto fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY, 0, shown);
    if (!fd) return std::unexpected(fd.error());
    return fsync(fd->get(), shown);
}

SysResult<void> ftruncate(int fd, off_t length, std::string_view shown) {
    VSS_INJECT("ftruncate", shown);
    return check(retry_interrupted([&] { return ::ftruncate(fd, length); }), "ftruncate", shown);
}

SysResult<void> fchmod(int fd, mode_t mode, std::string_view shown) {
    VSS_INJECT("fchmod", shown);
    return check(retry_interrupted([&] { return ::fchmod(fd, mode); }), "fchmod", shown);
}

// A lock held elsewhere and asked for with LOCK_NB comes back as an ordinary error (EWOULDBLOCK),
// which the caller has to tell from a real failure.
SysResult<void> flock(int fd, int operation, std::string_view shown) {
    VSS_INJECT("flock", shown);
    return check(retry_interrupted([&] { return ::flock(fd, operation); }), "flock", shown);
}

// Takes, or with F_UNLCK releases, a lock that belongs to the open file description and not to the
// process. It does not wait: a conflicting lock fails the call at once.
SysResult<void> ofd_lock(int fd, short type, std::string_view shown) {
    VSS_INJECT("ofd_lock", shown);
    // The zeroed start and length cover the file from its first byte to its end, however far it
    // grows. The process id must be 0 for these calls, which this also ensures.
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    return check(retry_interrupted([&] { return ::fcntl(fd, F_OFD_SETLK, &range); }), "fcntl", shown);
}

SysResult<bool> ofd_write_locked_elsewhere(int fd, std::string_view shown) {
    VSS_INJECT("ofd_probe", shown);
    // A read lock conflicts with every write lock and with nothing else.
    struct flock range {};
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    if (auto asked = check(retry_interrupted([&] { return ::fcntl(fd, F_OFD_GETLK, &range); }), "fcntl", shown); !asked) {
        return std::unexpected(asked.error());
    }
    // The kernel overwrites `range` with a conflicting lock, or sets F_UNLCK when there is none.
    // Locks of this same description do not conflict, so the caller's own write lock is not
    // reported.
    return range.l_type != F_UNLCK;
}

// Has no fault hook, unlike the calls around it.
SysResult<off_t> lseek(int fd, off_t offset, int whence, std::string_view shown) {
    off_t r = ::lseek(fd, offset, whence);
    if (r == -1) return std::unexpected(error("lseek", shown, errno));
    return r;
}

SysResult<struct stat> fstat(int fd, std::string_view shown) {
    VSS_INJECT("stat", shown);
    struct stat st{};
    if (retry_interrupted([&] { return ::fstat(fd, &st); }) == -1) return std::unexpected(error("stat", shown, errno));
    return st;
}

SysResult<struct stat> fstatat(int dirfd, const std::string& name, int flags, std::string_view shown) {
    std::string_view p = shown_or(shown, name);
    VSS_INJECT("stat", p);
    Route route(dirfd, name);
    VSS_ROUTE_FAILED(route, "stat", p);
    struct stat st{};
    if (retry_interrupted([&] { return ::fstatat(route.dirfd(), route.name(), &st, flags); }) == -1) {
        return std::unexpected(error("stat", p, errno));
    }
    return st;
}

SysResult<struct statfs> fstatfs(int fd, std::string_view shown) {
    VSS_INJECT("statfs", shown);
    struct statfs fs{};
    if (retry_interrupted(
        [&] { return ::fstatfs(fd, &fs); }) == -1) return std::unexpected(error("statfs", shown, errno));
    return fs;
}

SysResult<struct stat> stat(const std::string& path) { return fstatat(AT_FDCWD, path, 0); }
SysResult<struct stat> lstat(const std::string& path) { return fstatat(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW); }

// Tells whether `err` came about because no directory or link stands at `name`. ENOTDIR alone does
// not settle that, since a link met without following gives it too, so the entry itself is looked
// at: a plain file gives true, a link or a directory false.
bool nothing_to_pass_through(int dirfd, const std::string& name, const SysError& err) {
    if (err.not_found()) return true;
    if (err.err != ENOTDIR) return false;
    auto st = fstatat(dirfd, name, AT_SYMLINK_NOFOLLOW, err.path);
    // Gone since the error arose counts as nothing there; any other failure leaves the question
    // open and answers false.
    if (!st) return st.error().not_found();
    return !S_ISLNK(st->st_mode) && !S_ISDIR(st->st_mode);
}

SysResult<void> mkdir(const std::string& path, mode_t mode) { return mkdirat(AT_FDCWD, path, mode); }

SysResult<void> mkdirat(int dirfd, const std::string& name, mode_t mode, std::string_view shown) {
    std::string_view p = shown_or(shown, name);
    VSS_INJECT("mkdir", p);
    // As a name, because a held directory's own path would otherwise become ".", which can be
    // neither made, renamed nor removed.
    Route route(dirfd, name, OwnPath::as_name);
    VSS_ROUTE_FAILED(route, "mkdir", p);
    return make_handing_over(route.dirfd(), route.name(), S_IFDIR, "mkdir", p,
                             [&] { return retry_interrupted(
                                 [&] { return ::mkdirat(route.dirfd(), route.name(), mode); }); });
}

SysResult<void> rename(const std::string& from, const std::string& to) {
    // An error shows the destination, not the source.
    return renameat(AT_FDCWD, from, AT_FDCWD, to, to);
}

SysResult<void> renameat(int from_dir, const std::string& from, int to_dir, const std::string& to,
                         std::string_view shown) {
    std::string_view p = shown_or(shown, to);
    VSS_INJECT("rename", p);
    // The two ends are routed separately, so they may lie below different holds, or only one below
    // any. Both walks are finished before the rename changes anything.
    Route source(from_dir, from, OwnPath::as_name);
    VSS_ROUTE_FAILED(source, "rename", p);
    Route destination(to_dir, to, OwnPath::as_name);
    VSS_ROUTE_FAILED(destination, "rename", p);
    return check(retry_interrupted([&] {
                     return ::renameat(source.dirfd(), source.name(), destination.dirfd(), destination.name());
                 }),
                 "rename", p);
}

SysResult<void> renameat_noreplace(int from_dir, const std::string& from, int to_dir, const std::string& to,
                                   std::string_view shown) {
    std::string_view p = shown_or(shown, to);
    VSS_INJECT("rename", p);
    // c_str() ends at the first NUL, so "a", NUL, "b" would act on the entry "a".
    if (from.find('\0') != std::string::npos || to.find('\0') != std::string::npos) {
        return std::unexpected(error("rename", p, EINVAL));
    }
    Route source(from_dir, from, OwnPath::as_name);
    VSS_ROUTE_FAILED(source, "rename", p);
    Route destination(to_dir, to, OwnPath::as_name);
    VSS_ROUTE_FAILED(destination, "rename", p);
    return check(retry_interrupted([&] {
                     // The kernel tests for an existing destination and renames in one step,
                     // answering EEXIST; a separate look beforehand would leave a gap for another
                     // process.
                     return ::renameat2(source.dirfd(), source.name(), destination.dirfd(), destination.name(),
                                        RENAME_NOREPLACE);
                 }),
                 "rename", p);
}

SysResult<void> unlink(const std::string& path) { return unlinkat(AT_FDCWD, path, 0); }
SysResult<void> rmdir(const std::string& path) { return unlinkat(AT_FDCWD, path, AT_REMOVEDIR); }

// AT_REMOVEDIR in `flags` chooses between removing an empty directory and removing any other
// entry.
SysResult<void> unlinkat(int dirfd, const std::string& name, int flags, std::string_view shown) {
    std::string_view p = shown_or(shown, name);
    VSS_INJECT("unlink", p);
    Route route(dirfd, name, OwnPath::as_name);
    VSS_ROUTE_FAILED(route, "unlink", p);
    return check(retry_interrupted([&] { return ::unlinkat(route.dirfd(), route.name(), flags); }), "unlink", p);
}

SysResult<std::string> readlink(const std::string& path) { return readlinkat(AT_FDCWD, path); }

SysResult<std::string> readlinkat(int dirfd, const std::string& name, std::string_view shown) {
    std::string_view p = shown_or(shown, name);
    VSS_INJECT("readlink", p);
    // As a name too: "." is a directory and could not answer as a link.
    Route route(dirfd, name, OwnPath::as_name);
    VSS_ROUTE_FAILED(route, "readlink", p);
    std::string buf(256, '\0');
    while (true) {
        ssize_t n = retry_interrupted(
            [&] { return ::readlinkat(route.dirfd(), route.name(), buf.data(), buf.size()); });
        if (n == -1) return std::unexpected(error("readlink", p, errno));
        // readlinkat cuts a long target without saying so, and a full buffer is the only sign. A
        // target of 255 bytes fits the first buffer; one of 256 fills it and is read again with
        // 512.
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

SysResult<void> symlink(const std::string& target, const std::string& link_path) {
    return symlinkat(target, AT_FDCWD, link_path);
}

// Only the place of the link is routed. `target` is stored as text, unresolved, and may point to
// nothing.
SysResult<void> symlinkat(const std::string& target, int dirfd, const std::string& name, std::string_view shown) {
    std::string_view p = shown_or(shown, name);
    VSS_INJECT("symlink", p);
    Route route(dirfd, name, OwnPath::as_name);
    VSS_ROUTE_FAILED(route, "symlink", p);
    return make_handing_over(route.dirfd(), route.name(), S_IFLNK, "symlink", p, [&] {
        return retry_interrupted([&] { return ::symlinkat(target.c_str(), route.dirfd(), route.name()); });
    });
}

SysResult<void> fchmodat(int dirfd, const std::string& name, mode_t mode, std::string_view shown) {
    std::string_view p = shown_or(shown, name);
    VSS_INJECT("fchmod", p);
    Route route(dirfd, name);
    VSS_ROUTE_FAILED(route, "fchmod", p);
    // The entry itself changes, never what a link at the name points to (the C library
    // answers EOPNOTSUPP for a link, and so, reaching the entry through /proc, where /proc
    // is missing: see mode_without_following).
    const bool own = std::string_view(route.name()) != ".";
    // "." cannot be a link, so the flag is left out for it, and with it the fallback below.
    int rc = retry_interrupted(
        [&] { return ::fchmodat(route.dirfd(), route.name(), mode, own ? AT_SYMLINK_NOFOLLOW : 0); });
    if (rc == -1 && own && errno == EOPNOTSUPP) rc = mode_without_following(route.dirfd(), route.name(), mode);
    return check(rc, "fchmod", p);
}

SysResult<std::string> realpath(const std::string& path) {
    VSS_INJECT("realpath", path);
    // With a null buffer the C library allocates the result, which has to be freed here. The path
    // is resolved by the library, without a Route.
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r) return std::unexpected(error("realpath", path, errno));
    std::string out(r);
    std::free(r);
    return out;
}

SysResult<std::string> getcwd() {
    // Null and 0 make the C library allocate a buffer of the length needed.
    char* r = ::getcwd(nullptr, 0);
    if (!r) return std::unexpected(error("getcwd", "", errno));
    std::string out(r);
    std::free(r);
    return out;
}

SysResult<std::vector<std::string>> list_directory(int dirfd, std::string_view shown) {
    VSS_INJECT("readdir", shown);
    // A descriptor of its own: the listing starts at the beginning, leaves the position of `dirfd`
    // alone, and closedir closes this one, not the caller's.
    int d = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d == -1) return std::unexpected(error("readdir", shown, errno));
    DIR* dir = ::fdopendir(d);
    if (!dir) {
        // Saved first, because close may change errno.
        int e = errno;
        ::close(d);
        return std::unexpected(error("readdir", shown, e));
    }
    std::vector<std::string> names;
    while (true) {
        // readdir returns null both at the end and on an error. Only errno tells them apart, so it
        // has to be cleared before each call.
        errno = 0;
        struct dirent* ent = ::readdir(dir);
        if (!ent) {
            int e = errno;
            ::closedir(dir);
            if (e != 0) return std::unexpected(error("readdir", shown, e));
            return names;
        }
        std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
}

// Reads the kernel's records directly, which carry each entry's type and so spare a stat for each.
// It works on `dirfd` itself, which must be open for reading and is left at the end of the
// directory.
SysResult<std::vector<DirectoryEntry>> list_directory_entries(int dirfd, std::string_view shown) {
    VSS_INJECT("readdir", shown);
    // An earlier listing through the same descriptor left it at the end, where nothing more would
    // be read.
    if (::lseek(dirfd, 0, SEEK_SET) == -1) return std::unexpected(error("readdir", shown, errno));
    alignas(8) char buffer[32768];
    std::vector<DirectoryEntry> entries;
    while (true) {
        long n = retry_interrupted([&] { return ::syscall(SYS_getdents64, dirfd, buffer, sizeof buffer); });
        if (n == -1) return std::unexpected(error("readdir", shown, errno));
        if (n == 0) return entries;
        // One call returns many records of differing length, and `n` is the number of bytes
        // filled, not of entries.
        for (long at = 0; at < n;) {
            // struct linux_dirent64: inode, offset, record length, type, then the name.
            unsigned short length = 0;
            // The inode and offset take 8 bytes each, so the length is at 16, the type at 18 and
            // the name at 19. A name of one letter needs 19 + 2 = 21 bytes and its record is
            // padded to 24, which is why `length` gives the step and the name's size does not.
            std::memcpy(&length, buffer + at + 16, sizeof length);
            // Some file systems give DT_UNKNOWN, so a caller that depends on the type has to be
            // ready to ask for it.
            const unsigned char type = static_cast<unsigned char>(buffer[at + 18]);
            std::string_view name(buffer + at + 19);
            at += length;
            if (name == "." || name == "..") continue;
            entries.push_back(DirectoryEntry{std::string(name), type});
        }
    }
}

SysResult<std::vector<std::string>> list_directory(const std::string& path) {
    auto fd = open(path, O_RDONLY | O_DIRECTORY);
    // A failed open is reported as "readdir", so callers see one operation for the whole listing.
    if (!fd) return std::unexpected(SysError{"readdir", path, fd.error().err});
    return list_directory(fd->get(), path);
}

int getpid() { return static_cast<int>(::getpid()); }

// A new file takes the lowest free number, so with 1 closed the next file opened would receive
// whatever is printed. This has to run before the program opens files of its own, since a number
// already taken by one looks occupied.
void occupy_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int held = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // The lower numbers are filled by now, so the open normally returns `fd` itself and
        // nothing is left to do. Otherwise the descriptor is moved to the number wanted.
        if (held == -1 || held == fd) continue;
        (void)::dup3(held, fd, O_CLOEXEC);
        (void)::close(held);
    }
}

SysResult<std::string> read_file_locks() {
    const std::string shown = "/proc/locks";
    auto fd = open(shown, O_RDONLY);
    if (!fd) return std::unexpected(fd.error());
    // Files under /proc report no useful size, so it is read to its end, with a limit of 16 MiB.
    return read_to_end(fd->get(), shown, std::size_t{16} << 20);
}

// Empty when the link cannot be read; the error itself is dropped.
std::string executable_path() {
    auto p = readlink("/proc/self/exe");
    return p ? *p : std::string();
}

// An unset variable gives none, one set to nothing an empty string. The value is copied, since a
// later change of the environment may overwrite it.
std::optional<std::string> getenv(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::int64_t now_unix_millis() {
    struct timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // Rounds down: 1 s and 999999999 ns give 1999.
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct timespec realtime_now() {
    struct timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

// Moves only with the kernel's tick, so it is cheaper to read but may lie some milliseconds behind
// realtime_now.
struct timespec realtime_coarse_now() {
    struct timespec ts{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return ts;
}

// Counts from an unspecified start and is not moved when the clock is set, so only differences
// between two readings mean anything.
std::int64_t monotonic_nanos() {
    struct timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleep_nanos(std::int64_t nanos) {
    // 1500000000 becomes 1 s and 500000000 ns. A negative count is refused by nanosleep, and the
    // function returns at once.
    struct timespec ts{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
    // An interrupted sleep writes what is left back into `ts`, so the next round sleeps only the
    // rest.
    while (::nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

void yield_processor() { ::sched_yield(); }

// Returns only when the exec failed, which is why the result is an error and not a SysResult.
SysError execv(const std::string& path, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // execv takes pointers to non-const text for historical reasons but does not write through
    // them. They point into `argv`, which has to stay unchanged until the call.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(path.c_str(), args.data());
    return error("exec", path, errno);
}

// Runs the program with this process's environment, in which the entries of `set` replace those of
// the same name or are added. Like execv it returns only on failure, with the environment of this
// process untouched.
SysError execv_with_environment(const std::string& path, const std::vector<std::string>& argv,
                                const std::vector<std::pair<std::string, std::string>>& set) {
    std::vector<std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        bool replaced = false;
        for (const auto& [name, value] : set) {
            // The "=" has to follow the name directly: "PATH" drops "PATH=/bin" but keeps
            // "PATHS=x".
            replaced = replaced || (text.starts_with(name) && text.size() > name.size() && text[name.size()] == '=');
        }
        if (!replaced) environment.emplace_back(text);
    }
    for (const auto& [name, value] : set) environment.push_back(name + "=" + value);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    // The pointers are taken only once `environment` is complete, because adding a string could
    // move the others.
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    // An ignored signal stays ignored across exec, so SIGPIPE is set to its default for the new
    // program and put back below if the exec fails.
    auto previous = std::signal(SIGPIPE, SIG_DFL);
    ::execve(path.c_str(), args.data(), envp.data());
    // Saved before signal is called again, which may change errno.
    int err = errno;
    std::signal(SIGPIPE, previous);
    return error("exec", path, err);
}

void set_fault_hook(FaultHook hook, FaultHookThreads threads) {
    // Worked out before the next line moves `hook` away. An empty hook clears both. Neither is
    // guarded by a lock, so the hook has to be set while no other thread is using this layer.
    fault_hook_keeps_one_thread() = hook && threads == FaultHookThreads::one;
    fault_hook() = std::move(hook);
}
bool fault_hook_installed() { return static_cast<bool>(fault_hook()); }
bool fault_hook_wants_one_thread() { return fault_hook_keeps_one_thread(); }
int injected_fault(std::string_view op, std::string_view path) { return injected(op, path); }

}  // namespace vss::core::sys
