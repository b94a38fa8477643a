/* Compiled with KESTAV_MIN_LEVEL at ERROR: the DEBUG and INFO macros, and
 * kestav_log of a constant level below it, are nothing. */
#define KESTAV_MIN_LEVEL 3
#include <kestav.h>

int floor_calls(int *evaluated);

int floor_calls(int *evaluated) {
    int n = 0;
    n += kestav_debug("a", NULL, "dropped %d", ++*evaluated);
    n += kestav_info("a", NULL, "dropped %d", ++*evaluated);
    n += kestav_log(KESTAV_LEVEL_INFO, "a", NULL, "dropped %d", ++*evaluated);
    n += kestav_error("a", NULL, "kept %d", ++*evaluated);
    return n;
}
