/* A C program built against the installed files with gcc and pkg-config. */
#include <kestav.h>

static int drop(void) { /* NULL from <kestav.h> alone, as the README writes it */
    return kestav_error("app", NULL, "no sub-module, and the row has a list");
}

#include <stdio.h>

int main(void) {
    if (kestav_init() != 0) return 1;
    int written = kestav_info("app", "io", "hello from %s %d", "C", 99);
    int dropped = kestav_debug("app", "io", "below the threshold") + drop();
    printf("written %d dropped %d first row %s\n", written > 0, dropped, g_allmodules[0].name);
    printf("headers %d.%d.%d\n", KESTAV_VERSION_MAJOR, KESTAV_VERSION_MINOR, KESTAV_VERSION_PATCH);
    kestav_uninit();
    return 0;
}
