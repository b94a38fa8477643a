/* Logs a fixed number of messages per case, each case after a marker system
 * call (access of a path naming it), for a tracer to count what the library
 * does per message. Prints the heap allocations of each case.
 *     syscall_probe STORE_LOG ARCHIVE_LOG    (the configuration names them) */
#define _GNU_SOURCE
#include <kestav.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { messages = 50 };

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
/* Counts every allocation of the process, the library's and libc's. */
extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
static long allocations;
void *malloc(size_t n) {
    ++allocations;
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t m) {
    ++allocations;
    return __libc_calloc(n, m);
}
void *realloc(void *p, size_t n) {
    ++allocations;
    return __libc_realloc(p, n);
}
#define ALLOCATIONS allocations
#else
#define ALLOCATIONS (-1L) /* the sanitizer owns malloc */
#endif

static void message(const char *module, const char *submodule, const char *file) {
    _kestav(file, 42, module, submodule, KESTAV_LEVEL_INFO, "user %s logged in from %d", "alice",
            4217);
}

struct probe_case {
    const char *name;
    const char *module, *submodule, *file;
};

int main(void) {
    static const struct probe_case cases[] = {
        {"file", "store", "auth", "session.c"},
        {"file_below_threshold", "archive", "auth", "session.c"},
        {"file_in_sticky_directory", "shared", "auth", "session.c"},
        {"file_below_sticky_directory", "below", "auth", "session.c"},
        {"unnamed_module", "db", "auth", "session.c"},
        {"below_threshold_stdout", "web", "auth", "session.c"},
        {"filtered_submodule", "gate", "auth", "session.c"},
        {"filtered_file", "door", "auth", "session.c"},
        {"system_logger", "relay", "auth", "session.c"},
    };
    long counts[sizeof cases / sizeof cases[0]];
    if (kestav_init() != 0) return 1;
    /* Once each first: the first line loads the time zone and sets up stdio. */
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        message(cases[i].module, cases[i].submodule, cases[i].file);
    }
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        char marker[128];
        snprintf(marker, sizeof marker, "/kestav-probe/%s", cases[i].name);
        access(marker, F_OK);
        const long before = ALLOCATIONS;
        for (int k = 0; k < messages; ++k)
            message(cases[i].module, cases[i].submodule, cases[i].file);
        counts[i] = ALLOCATIONS - before;
    }
    access("/kestav-probe/end", F_OK);
    kestav_uninit();
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        printf("%s %d %ld\n", cases[i].name, messages, counts[i]);
    }
    return 0;
}
