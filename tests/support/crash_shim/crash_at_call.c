/* Preloaded into the program by the crash tests (LD_PRELOAD): with VSS_CRASH_AT=k in the
 * environment the process ends abruptly, by SIGKILL, at its k-th call that changes the
 * file system, before that call runs. Nothing is flushed or cleaned up, exactly as when
 * the machine loses the process. Without VSS_CRASH_AT (or with 0) every call passes
 * through unchanged.
 *
 * The calls counted: write and its relatives on a descriptor above standard error (the
 * answer on standard output changes no file), opens that may create or truncate, and
 * every call that makes, renames, removes, links, truncates, flushes or changes the mode
 * of an entry. Each is forwarded to the next definition of the same name (the C library,
 * or a sanitizer's interceptor in front of it). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static long crash_at = 0;
static long calls = 0;

__attribute__((constructor)) static void read_crash_point(void) {
    const char* text = getenv("VSS_CRASH_AT");
    if (text != NULL) crash_at = strtol(text, NULL, 10);
}

static void count_call(void) {
    if (crash_at <= 0) return;
    if (++calls == crash_at) {
        kill(getpid(), SIGKILL);
        for (;;) pause();
    }
}

static int creates(int flags) { return (flags & (O_CREAT | O_TRUNC)) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t write(int fd, const void* buf, size_t n) {
    if (fd > 2) count_call();
    return NEXT(write)(fd, buf, n);
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
    if (fd > 2) count_call();
    return NEXT(pwrite)(fd, buf, n, off);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t off) {
    if (fd > 2) count_call();
    return NEXT(pwrite64)(fd, buf, n, off);
}
ssize_t writev(int fd, const struct iovec* iov, int count) {
    if (fd > 2) count_call();
    return NEXT(writev)(fd, iov, count);
}

/* The mode argument is only there when the flags ask for one. */
#define MODE_ARG(flags)                              \
    mode_t mode = 0;                                 \
    if (creates(flags)) {                            \
        va_list args;                                \
        va_start(args, flags);                       \
        mode = (mode_t)va_arg(args, unsigned int);   \
        va_end(args);                                \
    }

int open(const char* path, int flags, ...) {
    MODE_ARG(flags)
    if (creates(flags)) count_call();
    return NEXT(open)(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
    MODE_ARG(flags)
    if (creates(flags)) count_call();
    return NEXT(open64)(path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, ...) {
    MODE_ARG(flags)
    if (creates(flags)) count_call();
    return NEXT(openat)(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
    MODE_ARG(flags)
    if (creates(flags)) count_call();
    return NEXT(openat64)(dirfd, path, flags, mode);
}
int creat(const char* path, mode_t mode) {
    count_call();
    return NEXT(creat)(path, mode);
}

int mkdir(const char* path, mode_t mode) {
    count_call();
    return NEXT(mkdir)(path, mode);
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
    count_call();
    return NEXT(mkdirat)(dirfd, path, mode);
}
int rename(const char* from, const char* to) {
    count_call();
    return NEXT(rename)(from, to);
}
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    count_call();
    return NEXT(renameat)(from_dir, from, to_dir, to);
}
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    count_call();
    return NEXT(renameat2)(from_dir, from, to_dir, to, flags);
}
int unlink(const char* path) {
    count_call();
    return NEXT(unlink)(path);
}
int unlinkat(int dirfd, const char* path, int flags) {
    count_call();
    return NEXT(unlinkat)(dirfd, path, flags);
}
int rmdir(const char* path) {
    count_call();
    return NEXT(rmdir)(path);
}
int link(const char* from, const char* to) {
    count_call();
    return NEXT(link)(from, to);
}
int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    count_call();
    return NEXT(linkat)(from_dir, from, to_dir, to, flags);
}
int symlink(const char* target, const char* path) {
    count_call();
    return NEXT(symlink)(target, path);
}
int symlinkat(const char* target, int dirfd, const char* path) {
    count_call();
    return NEXT(symlinkat)(target, dirfd, path);
}
int truncate(const char* path, off_t length) {
    count_call();
    return NEXT(truncate)(path, length);
}
int ftruncate(int fd, off_t length) {
    count_call();
    return NEXT(ftruncate)(fd, length);
}
int ftruncate64(int fd, off64_t length) {
    count_call();
    return NEXT(ftruncate64)(fd, length);
}
int fsync(int fd) {
    count_call();
    return NEXT(fsync)(fd);
}
int fdatasync(int fd) {
    count_call();
    return NEXT(fdatasync)(fd);
}
int chmod(const char* path, mode_t mode) {
    count_call();
    return NEXT(chmod)(path, mode);
}
int fchmod(int fd, mode_t mode) {
    count_call();
    return NEXT(fchmod)(fd, mode);
}
int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
    count_call();
    return NEXT(fchmodat)(dirfd, path, mode, flags);
}
