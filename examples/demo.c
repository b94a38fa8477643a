/* Logs a round of messages from a few modules every half second. */
#include <kestav.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

/* Brackets a counted loop of log calls with kestav_init and kestav_uninit; worker_step logs to the
   same db/query pair from a second source file, so only the file name separates them. */
void worker_step(int round);

int main(int argc, char **argv) {
    /* Non-numeric text gives 0 from atoi, so no round runs. */
    int rounds = argc > 1 ? atoi(argv[1]) : 6;
    /* Fails when the program already handles SIGUSR2. */
    if (kestav_init() != 0) return 1;
    for (int i = 1; i <= rounds; ++i) {
        kestav_debug("net", "tcp", "round %d: polling sockets", i);
        kestav_info("net", "tcp.rx", "user %s logged in from %d", "ann", 42);
        kestav_info("net", "udp", "datagram of %d bytes", 512);
        kestav_error("ui", NULL, "no display (round %d)", i);
        kestav_info("ui", NULL, "window moved");
        kestav_crit("disk", "sda", "%d%% full", 97);
        kestav_info("db", "query", "%d rows from demo.c", 3 * i);
        worker_step(i);
        fflush(stdout);
        nanosleep(&(struct timespec){0, 500 * 1000 * 1000}, NULL);
    }
    kestav_uninit();
    return 0;
}
