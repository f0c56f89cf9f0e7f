/* Preloaded into the program by the crash tests (LD_PRELOAD): with VSS_CRASH_AT=k in the
 * environment the process ends abruptly, by SIGKILL, at its k-th call that changes the
 * file system, before that call runs. Nothing is flushed or cleaned up, exactly as when
 * the machine loses the process. Without VSS_CRASH_AT (or with 0) every call passes
 * through unchanged.
 *
 * The calls counted: write and its relatives on a descriptor above standard error (the
 * answer on standard output changes no file), opens that may create or truncate, and
 * every call that makes, renames, removes, links, truncates, flushes or changes the mode,
 * the owner or an extended attribute of an entry. Each is forwarded to the next
 * definition of the same name (the C library, or a sanitizer's interceptor in front of it).
 *
 * With VSS_SWAP_AT=k instead, the k-th such call is not killed but held back while a
 * directory of the target is swapped for a symbolic link, and then let through: the
 * directory VSS_SWAP_DIR (or, with VSS_SWAP_DIR empty, the directory holding the entry the
 * call changes, when it lies below VSS_SWAP_WITHIN and is not that directory itself) is
 * renamed to VSS_SWAP_HOLD and a link to VSS_SWAP_SENTINEL is made at its name; the
 * directory's path is then written to the file VSS_SWAP_HOLD + ".path". None of these
 * steps is counted. With VSS_CALLS_OUT, the number of calls counted is written
 * to that file when the process exits normally. With VSS_CALLS_LOG, every call counted is
 * appended to that file as one line, "<function> <path of what it acts on>", so that a
 * test can find the kill point of a chosen step; the line is written once the call has
 * returned, and a call that failed (changing nothing) ends it with " failed <errno>".
 * With VSS_SPARE_FLUSHES=1 the flushes (fsync, fdatasync, syncfs) are counted as ever but
 * not made: a process that is killed loses nothing the kernel already holds, so a sweep of
 * kills need not wait for the disk.
 * With VSS_PAUSE_AT=k the process, at its k-th such call and before it, writes its process
 * id to the file VSS_PAUSE_NOTE and stops itself (SIGSTOP), holding all it holds; once
 * continued (SIGCONT) the call goes on and the run with it. With VSS_PAUSE_AFTER=k it
 * stops the same way right after its k-th such call returns, before anything else it does
 * (calls that are not counted included). With VSS_PAUSE_AT_WAIT=n it stops the same way
 * at its n-th wait (nanosleep, clock_nanosleep or usleep, the last being how the records
 * library sleeps while a lock is held; never counted as a call) since its stop at
 * VSS_PAUSE_AT or VSS_PAUSE_AFTER (where neither is named, since it started), before it
 * sleeps: a run that waits for another's lock is then known to have met it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

static long crash_at = 0;
static long swap_at = 0;
static long pause_at = 0;
static long pause_after = 0;
static long pause_at_wait = 0;
static long waits = 0;
static int waits_counted = 0; /* once the stop at a call has been made, or none is named */
static long calls = 0;
static int spare_flushes = 0;
static const char* calls_out = NULL;
static int calls_log = -1;

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

__attribute__((constructor)) static void read_crash_point(void) {
    const char* text = getenv("VSS_CRASH_AT");
    if (text != NULL) crash_at = strtol(text, NULL, 10);
    text = getenv("VSS_SWAP_AT");
    if (text != NULL) swap_at = strtol(text, NULL, 10);
    text = getenv("VSS_PAUSE_AT");
    if (text != NULL) pause_at = strtol(text, NULL, 10);
    text = getenv("VSS_PAUSE_AFTER");
    if (text != NULL) pause_after = strtol(text, NULL, 10);
    text = getenv("VSS_PAUSE_AT_WAIT");
    if (text != NULL) pause_at_wait = strtol(text, NULL, 10);
    waits_counted = pause_at <= 0 && pause_after <= 0;
    calls_out = getenv("VSS_CALLS_OUT");
    text = getenv("VSS_SPARE_FLUSHES");
    spare_flushes = text != NULL && strcmp(text, "1") == 0;
    text = getenv("VSS_CALLS_LOG");
    if (text != NULL) calls_log = NEXT(open)(text, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

__attribute__((destructor)) static void report_calls(void) {
    if (calls_out == NULL) return;
    const long counted = calls;
    FILE* out = fopen(calls_out, "w");
    if (out == NULL) return;
    fprintf(out, "%ld\n", counted);
    fclose(out);
}

/* Joins `a` and `b` (with a "/" unless b is NULL) into out; "" when it does not fit. */
static void join_into(char* out, size_t size, const char* a, const char* b) {
    int n = b == NULL ? snprintf(out, size, "%s", a) : snprintf(out, size, "%s/%s", a, b);
    if (n < 0 || (size_t)n >= size) out[0] = '\0';
}

/* The path of what `dirfd` and `path` name (dirfd alone when path is NULL or empty, as
 * AT_EMPTY_PATH reads it), or "". */
static void object_path(int dirfd, const char* path, char* out, size_t size) {
    char base[PATH_MAX];
    out[0] = '\0';
    if (path != NULL && path[0] == '\0') path = NULL;
    if (path != NULL && path[0] == '/') {
        join_into(out, size, path, NULL);
        return;
    }
    if (dirfd == AT_FDCWD) {
        if (getcwd(base, sizeof base) == NULL) return;
    } else {
        char link[64];
        if (snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd) >= (int)sizeof link) return;
        ssize_t n = NEXT(readlink)(link, base, sizeof base - 1);
        if (n <= 0) return;
        base[n] = '\0';
    }
    join_into(out, size, base, path);
}

static void swap_directory(int dirfd, const char* path) {
    const char* chosen = getenv("VSS_SWAP_DIR");
    const char* hold = getenv("VSS_SWAP_HOLD");
    const char* sentinel = getenv("VSS_SWAP_SENTINEL");
    if (chosen == NULL || hold == NULL || sentinel == NULL) return;
    char parent[PATH_MAX];
    if (chosen[0] == '\0') {
        const char* within = getenv("VSS_SWAP_WITHIN");
        size_t w = within == NULL ? 0 : strlen(within);
        object_path(dirfd, path, parent, sizeof parent);
        char* slash = strrchr(parent, '/');
        if (slash == NULL || w == 0) return;
        *slash = '\0';
        if (strncmp(parent, within, w) != 0 || parent[w] != '/') return;
        chosen = parent;
    }
    if (NEXT(rename)(chosen, hold) != 0) return;
    NEXT(symlink)(sentinel, chosen);
    char report[PATH_MAX];
    int n = snprintf(report, sizeof report, "%s.path", hold);
    if (n < 0 || (size_t)n >= sizeof report) return;
    int fd = NEXT(open)(report, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    NEXT(write)(fd, chosen, strlen(chosen));
    close(fd);
}

/* Says where the process is, then stops until it is continued. */
static void pause_here(void) {
    const char* note = getenv("VSS_PAUSE_NOTE");
    if (note != NULL) {
        char text[32];
        int n = snprintf(text, sizeof text, "%ld\n", (long)getpid());
        int fd = NEXT(open)(note, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (n > 0) NEXT(write)(fd, text, (size_t)n);
            close(fd);
        }
    }
    kill(getpid(), SIGSTOP);
    waits = 0;
    waits_counted = 1;
}

/* The line of the call being made on this thread, named before the call (what a path names
 * may change with it) and written once it returns, with its outcome. */
static __thread char pending_line[PATH_MAX + 64];
static __thread int line_pending = 0;

static void name_call(const char* function, int dirfd, const char* path) {
    char object[PATH_MAX];
    object_path(dirfd, path, object, sizeof object);
    int n = snprintf(pending_line, sizeof pending_line, "%s %s", function, object);
    line_pending = n > 0 && (size_t)n < sizeof pending_line;
}

static void log_outcome(int failed) {
    if (!line_pending) return;
    line_pending = 0;
    const int error = errno;
    char line[sizeof pending_line + 32];
    int n = failed ? snprintf(line, sizeof line, "%s failed %d\n", pending_line, error)
                   : snprintf(line, sizeof line, "%s\n", pending_line);
    if (n > 0 && (size_t)n < sizeof line) NEXT(write)(calls_log, line, (size_t)n);
    errno = error;
}

/* Once a counted call returned: its line written, and the stop of VSS_PAUSE_AFTER made. */
static void after_call(int failed) {
    log_outcome(failed);
    if (pause_after <= 0 || calls != pause_after) return;
    const int error = errno;
    pause_after = 0;
    pause_here();
    errno = error;
}

/* Makes the call and writes its line, if it was counted; its result and errno unchanged. */
#define LOGGED(call)                              \
    ({                                            \
        __typeof__(call) result_ = (call);        \
        after_call(result_ < 0);                  \
        result_;                                  \
    })

static void count_named_call_on(const char* function, int dirfd, const char* path) {
    if (crash_at <= 0 && swap_at <= 0 && pause_at <= 0 && pause_after <= 0 && calls_out == NULL && calls_log < 0) {
        return;
    }
    ++calls;
    if (calls_log >= 0) name_call(function, dirfd, path);
    if (calls == crash_at) {
        kill(getpid(), SIGKILL);
        for (;;) pause();
    }
    if (calls == swap_at) swap_directory(dirfd, path);
    if (calls == pause_at) pause_here();
}

/* Every wrapper below counts its call under its own name. */
#define count_call_on(dirfd, path) count_named_call_on(__func__, dirfd, path)

static int creates(int flags) { return (flags & (O_CREAT | O_TRUNC)) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

ssize_t write(int fd, const void* buf, size_t n) {
    if (fd > 2) count_call_on(fd, NULL);
    return LOGGED(NEXT(write)(fd, buf, n));
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
    if (fd > 2) count_call_on(fd, NULL);
    return LOGGED(NEXT(pwrite)(fd, buf, n, off));
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t off) {
    if (fd > 2) count_call_on(fd, NULL);
    return LOGGED(NEXT(pwrite64)(fd, buf, n, off));
}
ssize_t writev(int fd, const struct iovec* iov, int count) {
    if (fd > 2) count_call_on(fd, NULL);
    return LOGGED(NEXT(writev)(fd, iov, count));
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
    if (creates(flags)) count_call_on(AT_FDCWD, path);
    return LOGGED(NEXT(open)(path, flags, mode));
}
int open64(const char* path, int flags, ...) {
    MODE_ARG(flags)
    if (creates(flags)) count_call_on(AT_FDCWD, path);
    return LOGGED(NEXT(open64)(path, flags, mode));
}
int openat(int dirfd, const char* path, int flags, ...) {
    MODE_ARG(flags)
    if (creates(flags)) count_call_on(dirfd, path);
    return LOGGED(NEXT(openat)(dirfd, path, flags, mode));
}
int openat64(int dirfd, const char* path, int flags, ...) {
    MODE_ARG(flags)
    if (creates(flags)) count_call_on(dirfd, path);
    return LOGGED(NEXT(openat64)(dirfd, path, flags, mode));
}
int creat(const char* path, mode_t mode) {
    count_call_on(AT_FDCWD, path);
    return LOGGED(NEXT(creat)(path, mode));
}

int mkdir(const char* path, mode_t mode) {
    count_call_on(AT_FDCWD, path);
    return LOGGED(NEXT(mkdir)(path, mode));
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
    count_call_on(dirfd, path);
    return LOGGED(NEXT(mkdirat)(dirfd, path, mode));
}
int rename(const char* from, const char* to) {
    count_call_on(AT_FDCWD, to);
    return LOGGED(NEXT(rename)(from, to));
}
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    count_call_on(to_dir, to);
    return LOGGED(NEXT(renameat)(from_dir, from, to_dir, to));
}
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    count_call_on(to_dir, to);
    return LOGGED(NEXT(renameat2)(from_dir, from, to_dir, to, flags));
}
int unlink(const char* path) {
    count_call_on(AT_FDCWD, path);
    return LOGGED(NEXT(unlink)(path));
}
int unlinkat(int dirfd, const char* path, int flags) {
    count_call_on(dirfd, path);
    return LOGGED(NEXT(unlinkat)(dirfd, path, flags));
}
int rmdir(const char* path) {
    count_call_on(AT_FDCWD, path);
    return LOGGED(NEXT(rmdir)(path));
}
int link(const char* from, const char* to) {
    count_call_on(AT_FDCWD, to);
    return LOGGED(NEXT(link)(from, to));
}
int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    count_call_on(to_dir, to);
    return LOGGED(NEXT(linkat)(from_dir, from, to_dir, to, flags));
}
int symlink(const char* target, const char* path) {
    count_call_on(AT_FDCWD, path);
    return LOGGED(NEXT(symlink)(target, path));
}
int symlinkat(const char* target, int dirfd, const char* path) {
    count_call_on(dirfd, path);
    return LOGGED(NEXT(symlinkat)(target, dirfd, path));
}
int truncate(const char* path, off_t length) {
    count_call_on(AT_FDCWD, path);
    return LOGGED(NEXT(truncate)(path, length));
}
int ftruncate(int fd, off_t length) {
    count_call_on(fd, NULL);
    return LOGGED(NEXT(ftruncate)(fd, length));
}
int ftruncate64(int fd, off64_t length) {
    count_call_on(fd, NULL);
    return LOGGED(NEXT(ftruncate64)(fd, length));
}
int fsync(int fd) {
    count_call_on(fd, NULL);
    return LOGGED(spare_flushes ? 0 : NEXT(fsync)(fd));
}
int fdatasync(int fd) {
    count_call_on(fd, NULL);
    return LOGGED(spare_flushes ? 0 : NEXT(fdatasync)(fd));
}
int syncfs(int fd) {
    count_call_on(fd, NULL);
    return LOGGED(spare_flushes ? 0 : NEXT(syncfs)(fd));
}
int chmod(const char* path, mode_t mode) {
    count_call_on(AT_FDCWD, path);
    return LOGGED(NEXT(chmod)(path, mode));
}
int fchmod(int fd, mode_t mode) {
    count_call_on(fd, NULL);
    return LOGGED(NEXT(fchmod)(fd, mode));
}
int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
    count_call_on(dirfd, path);
    return LOGGED(NEXT(fchmodat)(dirfd, path, mode, flags));
}
int chown(const char* path, uid_t owner, gid_t group) {
    count_call_on(AT_FDCWD, path);
    return LOGGED(NEXT(chown)(path, owner, group));
}
int lchown(const char* path, uid_t owner, gid_t group) {
    count_call_on(AT_FDCWD, path);
    return LOGGED(NEXT(lchown)(path, owner, group));
}
int fchown(int fd, uid_t owner, gid_t group) {
    count_call_on(fd, NULL);
    return LOGGED(NEXT(fchown)(fd, owner, group));
}
int fchownat(int dirfd, const char* path, uid_t owner, gid_t group, int flags) {
    count_call_on(dirfd, path);
    return LOGGED(NEXT(fchownat)(dirfd, path, owner, group, flags));
}
int setxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
    count_call_on(AT_FDCWD, path);
    return LOGGED(NEXT(setxattr)(path, name, value, size, flags));
}
int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
    count_call_on(AT_FDCWD, path);
    return LOGGED(NEXT(lsetxattr)(path, name, value, size, flags));
}
int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    count_call_on(fd, NULL);
    return LOGGED(NEXT(fsetxattr)(fd, name, value, size, flags));
}
int removexattr(const char* path, const char* name) {
    count_call_on(AT_FDCWD, path);
    return LOGGED(NEXT(removexattr)(path, name));
}
int lremovexattr(const char* path, const char* name) {
    count_call_on(AT_FDCWD, path);
    return LOGGED(NEXT(lremovexattr)(path, name));
}
int fremovexattr(int fd, const char* name) {
    count_call_on(fd, NULL);
    return LOGGED(NEXT(fremovexattr)(fd, name));
}

/* A wait: the stop of VSS_PAUSE_AT_WAIT made at the n-th, before it sleeps. */
static void count_wait(void) {
    if (pause_at_wait <= 0 || !waits_counted || ++waits != pause_at_wait) return;
    const int error = errno;
    pause_at_wait = 0;  /* once: the wait it stopped at goes on as it would */
    pause_here();
    errno = error;
}

int nanosleep(const struct timespec* duration, struct timespec* left) {
    count_wait();
    return NEXT(nanosleep)(duration, left);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* until, struct timespec* left) {
    count_wait();
    return NEXT(clock_nanosleep)(clock, flags, until, left);
}

int usleep(useconds_t micros) {
    count_wait();
    return NEXT(usleep)(micros);
}
