/* Compiled as strict C99: the public header must need nothing else. */
#include <kestav.h>
#include <stddef.h>

#if !defined(KESTAV_VERSION_MAJOR) || KESTAV_VERSION_MAJOR < 1 || KESTAV_VERSION_MINOR < 0 || \
    KESTAV_VERSION_PATCH < 0
#error "<kestav.h> must give the version as three numbers"
#endif

int header_c99_check(void);

int header_c99_check(void) {
    string_list list = {{{0}}, 0};
    (void)parse_strings(&list, "a,b");
    (void)strindex("abc", 'b');
    return kestav_info("net", "tcp", "user %s logged in from %d", "ann", 42) +
           kestav_log(KESTAV_LEVEL_CRIT, "net", NULL, "%s", "x") +
           /* The C library's %m, without a pedantic warning. */
           kestav_error("net", NULL, "open: %m") + (int)sizeof(g_allmodules[0]) +
           g_levelstrs[0].value;
}
