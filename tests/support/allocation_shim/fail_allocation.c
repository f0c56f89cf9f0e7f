/* Preloaded into the program by the tests of a worker thread that runs out of memory
 * (LD_PRELOAD): with VSS_FAIL_MALLOC_SIZE=n in the environment, every malloc of exactly n
 * bytes made on a thread other than the main one fails, giving NULL with ENOMEM, as when
 * memory runs out; the C++ allocation that asked for it then throws std::bad_alloc. A size
 * that only one step's buffer has picks that step. With VSS_FAILED_MALLOCS_OUT, the number
 * of mallocs failed is written to that file when the process exits normally. Every other
 * call goes to the C library's allocator, so this is only for a program whose allocation
 * operators call malloc: not for a sanitizer build, whose runtime stands in for both. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);

static size_t fail_size = 0;
static atomic_long failed = 0;
static const char* failed_out = NULL;

__attribute__((constructor)) static void read_failing_size(void) {
    const char* text = getenv("VSS_FAIL_MALLOC_SIZE");
    if (text != NULL) fail_size = (size_t)strtoull(text, NULL, 10);
    failed_out = getenv("VSS_FAILED_MALLOCS_OUT");
}

__attribute__((destructor)) static void report_failed(void) {
    if (failed_out == NULL) return;
    const long count = atomic_load(&failed);
    FILE* out = fopen(failed_out, "w");
    if (out == NULL) return;
    fprintf(out, "%ld\n", count);
    fclose(out);
}

void* malloc(size_t size) {
    if (fail_size != 0 && size == fail_size && syscall(SYS_gettid) != getpid()) {
        atomic_fetch_add(&failed, 1);
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}
