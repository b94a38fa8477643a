/* Logs from several threads to a system logger socket and prints, for each
 * line the library reports as sent, the fields it must give at the other
 * end: level, file, line, module, submodule, message (as the rulebase takes
 * them apart), severity, program and pid, tab-separated and escaped as jq's
 * @tsv does.
 *
 *     socket_lines THREADS COUNT PAUSE_US [may-fail|stop:PID]
 *
 * Each thread logs COUNT numbered lines, PAUSE_US apart; thread 0 first logs
 * a few awkward shapes. Without may-fail every line must be sent or held
 * (a call that returns 0 holds its line for a later call or the final
 * release). With stop:PID, thread 0 stops the process PID (SIGSTOP) at its
 * tenth of the lines and it is continued 0.3 s later; the final release
 * comes after that. On standard error at the end: "unsent N
 * slowest-failure-ms M", then "slowest-call-ms K". Every module it uses must
 * be configured with the socket destination. */
#define _GNU_SOURCE
#include <kestav.h>

#include "tsv_field.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const char *const level_names[] = {"(null)", "DEBUG", "INFO", "ERROR", "CRIT"};
static const char *const severities[] = {"notice", "debug", "info", "err", "crit"};

struct shape {
    uint32_t level;
    const char *submodule, *message, *want_message;
};

/* Inner newlines stay in the record, each followed by a tab as in a file. */
static const struct shape shapes[] = {
    {KESTAV_LEVEL_ERROR, "trace", "first\nsecond\nthird", "first\n\tsecond\n\tthird"},
    {KESTAV_LEVEL_INFO, NULL, "colons: here: [x] 100% \"q\" back\\slash  ",
     "colons: here: [x] 100% \"q\" back\\slash  "},
    {KESTAV_LEVEL_CRIT, "", "an empty sub-module", "an empty sub-module"},
    {7, "odd", "a level without a name", "a level without a name"},
};

static int count;
static long pause_us;
static int may_fail;
static pthread_mutex_t out_lock = PTHREAD_MUTEX_INITIALIZER;
static int unsent;
static double slowest_failure_ms, slowest_ms;
static pid_t stop_pid;
static pthread_t continuer;

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

/* Logs one line; on success prints what must arrive. */
static void one_line(uint32_t level, int line, const char *submodule, const char *message,
                     const char *want_message) {
    const double start = now_ms();
    const int32_t n = _kestav("socket_lines.c", line, "seq", submodule, level, "%s", message);
    const double took = now_ms() - start;
    const unsigned named = level >= 1 && level <= 4 ? level : 0;
    pthread_mutex_lock(&out_lock);
    if (took > slowest_ms) slowest_ms = took;
    if (n >= 0) {
        put_field(level_names[named], '\t');
        printf("socket_lines.c\t%d\t", line);
        put_field("seq", '\t');
        put_field(submodule != NULL ? submodule : "-", '\t');
        put_field(want_message, '\t');
        printf("%s\t%s\t%d\n", severities[named], program_invocation_short_name, (int)getpid());
    } else {
        ++unsent;
        if (took > slowest_failure_ms) slowest_failure_ms = took;
    }
    pthread_mutex_unlock(&out_lock);
}

/* Continues the stopped process 0.3 s after it was stopped. */
static void *continue_later(void *arg) {
    (void)arg;
    nanosleep(&(struct timespec){0, 300 * 1000 * 1000}, NULL);
    kill(stop_pid, SIGCONT);
    return NULL;
}

static void *writer(void *arg) {
    const int t = (int)(long)arg;
    char submodule[16], message[64];
    snprintf(submodule, sizeof submodule, "t%d", t);
    if (t == 0) {
        for (size_t i = 0; i < sizeof shapes / sizeof shapes[0]; ++i)
            one_line(shapes[i].level, 900000 + (int)i, shapes[i].submodule, shapes[i].message,
                     shapes[i].want_message);
    }
    for (int i = 1; i <= count; ++i) {
        snprintf(message, sizeof message, "thread %d line %d of %d", t, i, count);
        if (t == 0 && stop_pid > 0 && i == count / 10) {
            if (kill(stop_pid, SIGSTOP) != 0 ||
                pthread_create(&continuer, NULL, continue_later, NULL))
                abort();
        }
        one_line((uint32_t)(1 + i % 4), t * 100000 + i, submodule, message, message);
        if (pause_us > 0)
            nanosleep(&(struct timespec){pause_us / 1000000, pause_us % 1000000 * 1000}, NULL);
    }
    return NULL;
}

int main(int argc, char **argv) {
    if (argc != 4 && argc != 5) {
        fputs("usage: socket_lines THREADS COUNT PAUSE_US [may-fail|stop:PID]\n", stderr);
        return 2;
    }
    const int threads = atoi(argv[1]);
    count = atoi(argv[2]);
    pause_us = atol(argv[3]);
    may_fail = argc == 5 && strncmp(argv[4], "stop:", 5) != 0;
    if (argc == 5 && !may_fail) stop_pid = (pid_t)atol(argv[4] + 5);
    if (threads < 1 || threads > 64 || kestav_init() != 0) return 1;
    pthread_t ids[64];
    for (int t = 0; t < threads; ++t) pthread_create(&ids[t], NULL, writer, (void *)(long)t);
    for (int t = 0; t < threads; ++t) pthread_join(ids[t], NULL);
    if (stop_pid > 0) pthread_join(continuer, NULL);
    fflush(stdout);
    fprintf(stderr, "unsent %d slowest-failure-ms %.0f\nslowest-call-ms %.0f\n", unsent,
            slowest_failure_ms, slowest_ms);
    if (kestav_uninit() != 0) return 1;
    return unsent == 0 || may_fail ? 0 : 3;
}
