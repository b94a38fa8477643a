/* Logs a few lines per second for a few modules until stopped. */
#include <kestav.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 5;
    if (kestav_init() != 0) return 1;
    for (int i = 0; i < rounds; ++i) {
        kestav_debug("net", "tcp", "round %d: polling", i);
        kestav_info("net", "tcp.rx", "user %s logged in from %d", "ann", 42);
        kestav_info("net", "udp", "datagram of %d bytes", 512);
        kestav_error("ui", NULL, "no display (round %d)", i);
        kestav_info("db", "query", "%d rows", 3 * i);
        sleep(1);
    }
    kestav_uninit();
    return 0;
}
