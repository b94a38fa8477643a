/* A fresh process that logs while it holds stdout's lock, with another
 * thread flushing every stream: fflush(NULL) holds the C library's list of
 * streams while it waits for stdout's lock, so a call that opened or closed a
 * stream (a load through stdio, the first reading of the time zone) would
 * wait for ever.
 *
 * usage: stream_list_probe first-stamp
 *        stream_list_probe reload CONFIGURATION
 * In reload, the configuration file is replaced by CONFIGURATION and a reload
 * requested before the call. Exit 0 when the call wrote its line. */
#define _GNU_SOURCE
#include <kestav.h>

#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static atomic_int flusher;

static void *flush_all(void *arg) {
    (void)arg;
    flusher = (int)syscall(SYS_gettid);
    fflush(NULL);
    return NULL;
}

/* Read without stdio: the flusher holds the list of streams. */
static int sleeps_on_a_lock(int tid) {
    char path[64], text[32] = {0};
    snprintf(path, sizeof path, "/proc/self/task/%d/syscall", tid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    return n > 0 && atol(text) == SYS_futex;
}

static int replace_config(const char *text) {
    const char *next = "/tmp/kestav.conf.probe";
    const int fd = open(next, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    const size_t len = strlen(text);
    const int ok = write(fd, text, len) == (ssize_t)len;
    close(fd);
    return ok && rename(next, "/tmp/kestav.conf") == 0 ? 0 : -1;
}

int main(int argc, char **argv) {
    const int reload = argc == 3 && strcmp(argv[1], "reload") == 0;
    if (!reload && !(argc == 2 && strcmp(argv[1], "first-stamp") == 0)) return 2;
    if (kestav_init() != 0) return 2;
    if (reload) {
        if (replace_config(argv[2]) != 0) return 2;
        kestav_request_reload();
    }
    flockfile(stdout);
    pthread_t thread;
    if (pthread_create(&thread, NULL, flush_all, NULL) != 0) return 2;
    const struct timespec pause = {0, 100 * 1000};
    while (flusher == 0 || !sleeps_on_a_lock(flusher)) nanosleep(&pause, NULL);
    const int n = _kestav("probe.c", 1, "p", NULL, KESTAV_LEVEL_INFO, "under stdout's lock");
    funlockfile(stdout);
    pthread_join(thread, NULL);
    kestav_uninit();
    return n > 0 ? 0 : 1;
}
