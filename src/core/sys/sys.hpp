#pragma once
// The one layer through which the program makes system calls. Every call retries EINTR
// and returns its result or a SysError naming the operation, the path and errno.
// Descriptors are owned by UniqueFd. Tests make a call fail here (set_fault_hook).

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vss::core::sys {

// Calls `f`, a system call answering -1 on failure, until it fails with other than EINTR:
// the retry every call of this layer makes, for a caller that must make one itself.
template <class F>
auto retry_interrupted(F f) {
    while (true) {
        auto r = f();
        if (r != -1 || errno != EINTR) return r;
    }
}

struct SysError {
    std::string op;    // "open", "rename", ...
    std::string path;  // what it was applied to, as the caller named it
    int err = 0;       // errno
    // Said instead of the system's description where this layer refused the call itself
    // for a reason no errno tells (the code is then one no caller takes for another case).
    std::string reason = {};

    // "No such file or directory (os error 2)": the system's own description.
    std::string text() const;
    bool not_found() const { return err == ENOENT; }
    // Nothing at the name: no entry, or a non-directory where a directory on the way to it
    // should be. Every other failure says nothing of what is there. For a path reached
    // through a held directory (confinement.hpp), which answers a link on the way with
    // ELOOP; for a single name opened as a directory, see nothing_to_pass_through.
    bool absent() const { return err == ENOENT || err == ENOTDIR; }
};

template <class T>
using SysResult = std::expected<T, SysError>;

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// --- descriptors and files
SysResult<UniqueFd> open(const std::string& path, int flags, mode_t mode = 0);
// `shown` names the path in errors (defaults to `name`).
SysResult<UniqueFd> openat(int dirfd, const std::string& name, int flags, mode_t mode = 0,
                           std::string_view shown = {});
// Close-on-exec duplicate numbered `lowest` or above.
SysResult<UniqueFd> dup(int fd, int lowest = 0);
// openat2(2) with the given RESOLVE_* flags (close-on-exec added). ENOSYS where the
// kernel lacks it; callers then resolve component by component. (Injected as "openat2".)
SysResult<UniqueFd> openat2(int dirfd, const std::string& path, int flags, mode_t mode,
                            std::uint64_t resolve, std::string_view shown = {});
SysResult<std::size_t> read(int fd, void* buf, std::size_t size, std::string_view shown);
SysResult<std::size_t> pread(int fd, void* buf, std::size_t size, off_t offset, std::string_view shown);
// Reads at `offset` until `size` bytes or the end of the file; returns the count read.
SysResult<std::size_t> pread_full(int fd, void* buf, std::size_t size, off_t offset, std::string_view shown);
SysResult<void> write_all(int fd, std::string_view bytes, std::string_view shown);
// Writes all bytes at `offset`, the file position untouched.
SysResult<void> pwrite_all(int fd, std::string_view bytes, off_t offset, std::string_view shown);
// Reads to the end; more than `max_bytes` is an EFBIG error.
SysResult<std::string> read_to_end(int fd, std::string_view shown, std::size_t max_bytes = SIZE_MAX);
SysResult<void> fsync(int fd, std::string_view shown);
// Opens "." beneath the directory descriptor, flushes it and closes it.
SysResult<void> fsync_directory(int dirfd, std::string_view shown);
// Flushes the whole file system `fd` lies on; it fails when a write-back on that file
// system failed since `fd` was opened.
SysResult<void> syncfs(int fd, std::string_view shown);
SysResult<void> ftruncate(int fd, off_t length, std::string_view shown);
SysResult<void> fchmod(int fd, mode_t mode, std::string_view shown);
SysResult<void> flock(int fd, int operation, std::string_view shown);
// An open-file-description lock on the whole file (F_OFD_SETLK, never waited for): `type`
// F_WRLCK, F_RDLCK or F_UNLCK. Another description's conflicting lock is EAGAIN.
SysResult<void> ofd_lock(int fd, short type, std::string_view shown);
// Whether another open file description holds a write lock on the file (F_OFD_GETLK):
// asks, taking nothing, so that whoever holds or is about to take the lock is never kept
// out by the question. `fd` may be open for reading only.
SysResult<bool> ofd_write_locked_elsewhere(int fd, std::string_view shown);
SysResult<off_t> lseek(int fd, off_t offset, int whence, std::string_view shown);

// --- status
SysResult<struct stat> fstat(int fd, std::string_view shown);
SysResult<struct stat> fstatat(int dirfd, const std::string& name, int flags, std::string_view shown = {});
SysResult<struct stat> stat(const std::string& path);
SysResult<struct stat> lstat(const std::string& path);
// For an open of `name` beneath `dirfd` as a directory, without following a link, that
// failed with `err`: whether nothing is there (ENOENT) or an entry that is neither a
// directory nor a link (ENOTDIR), so that no path through `name` names anything. Such an
// open refuses a link with ENOTDIR too, so the entry is looked at again: a link is never
// absence, and neither is any other failure.
bool nothing_to_pass_through(int dirfd, const std::string& name, const SysError& err);
// How the file system holding the open file describes itself (its type in f_type).
// (Injected as "statfs".)
SysResult<struct statfs> fstatfs(int fd, std::string_view shown);

// --- names
SysResult<void> mkdir(const std::string& path, mode_t mode);
SysResult<void> mkdirat(int dirfd, const std::string& name, mode_t mode, std::string_view shown = {});
SysResult<void> rename(const std::string& from, const std::string& to);
SysResult<void> renameat(int from_dir, const std::string& from, int to_dir, const std::string& to,
                         std::string_view shown = {});
// renameat2(2) with RENAME_NOREPLACE: an existing `to` is never replaced (EEXIST). A
// name holding a NUL byte cannot reach the system and fails with EINVAL. (Injected as
// "rename".)
SysResult<void> renameat_noreplace(int from_dir, const std::string& from, int to_dir, const std::string& to,
                                   std::string_view shown = {});
SysResult<void> unlink(const std::string& path);
SysResult<void> rmdir(const std::string& path);
SysResult<void> unlinkat(int dirfd, const std::string& name, int flags, std::string_view shown = {});
SysResult<std::string> readlink(const std::string& path);
SysResult<std::string> readlinkat(int dirfd, const std::string& name, std::string_view shown = {});
SysResult<void> symlink(const std::string& target, const std::string& link_path);
// Makes the link `name` beneath `dirfd`; an existing name is never replaced (EEXIST).
SysResult<void> symlinkat(const std::string& target, int dirfd, const std::string& name, std::string_view shown = {});
// Changes the mode of the entry itself: a link at the name fails with ELOOP, never
// changing what it points to.
SysResult<void> fchmodat(int dirfd, const std::string& name, mode_t mode, std::string_view shown = {});
SysResult<std::string> realpath(const std::string& path);
SysResult<std::string> getcwd();
// The names of a directory's entries (without "." and ".."), in the order the file
// system returns them. Reads through a duplicate of `dirfd`; `dirfd` stays open.
SysResult<std::vector<std::string>> list_directory(int dirfd, std::string_view shown);
SysResult<std::vector<std::string>> list_directory(const std::string& path);
// One entry of a listing with the type the directory itself records (DT_REG, DT_DIR,
// DT_LNK, ...; DT_UNKNOWN where the file system does not say), which saves a status read
// per entry. The type is as of the listing: callers confirm it on what they open.
struct DirectoryEntry {
    std::string name;
    unsigned char type = DT_UNKNOWN;
};
// The entries of the directory open for reading at `dirfd` (without "." and ".."), read
// from its start through `dirfd` itself, which stays open and usable as a base.
SysResult<std::vector<DirectoryEntry>> list_directory_entries(int dirfd, std::string_view shown);

// --- process and clocks
int getpid();
// Each of the standard descriptors 0, 1 and 2 that the process was started without is
// taken by /dev/null opened read-only, so that no file the program opens later lands on
// it (a report would go into that file) and a write to it fails (EBADF) as a closed one.
void occupy_closed_standard_descriptors();
// The text of /proc/locks, where the system has it (the holders of file locks).
SysResult<std::string> read_file_locks();
std::string executable_path();  // empty when unknown
// The value of an environment variable, or none when it is not set.
std::optional<std::string> getenv(const char* name);
std::int64_t now_unix_millis();
// The real-time clock as the system gives it (seconds may be negative before the epoch).
struct timespec realtime_now();
// The real-time clock as the kernel last ticked it: the clock file times are taken from.
struct timespec realtime_coarse_now();
// Two file times equal to the nanosecond, as status calls give them.
inline bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
std::int64_t monotonic_nanos();
void sleep_nanos(std::int64_t nanos);
void yield_processor();
// Replaces the process; returns only on failure.
SysError execv(const std::string& path, const std::vector<std::string>& argv);
// Replaces the process with the inherited environment plus `set` (each pair replacing an
// inherited value of that name). SIGPIPE, which this program ignores for its own output,
// goes back to its default first, so the new program gets the disposition it expects.
// Returns only on failure.
SysError execv_with_environment(const std::string& path, const std::vector<std::string>& argv,
                                const std::vector<std::pair<std::string, std::string>>& set);

// --- fault injection for tests: called before each operation with its name and path;
// a non-zero return makes the operation fail with that errno without running it. While a
// hook is installed, the steps that would run beside each other run one after the other
// on one thread, so that the hook sees that thread's calls in their order; a hook
// installed for `several` threads leaves them on their threads (and must be safe to call
// from them at once).
using FaultHook = std::function<int(std::string_view op, std::string_view path)>;
enum class FaultHookThreads : std::uint8_t { one, several };
void set_fault_hook(FaultHook hook, FaultHookThreads threads = FaultHookThreads::one);

}  // namespace vss::core::sys
