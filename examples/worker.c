/* A second source file, so that a files= list has something to drop. */
#include <kestav.h>

void worker_step(int round);

void worker_step(int round) { kestav_info("db", "query", "%d rows from worker.c", round); }
