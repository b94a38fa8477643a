/* Compiled as strict C99: the public header must need nothing else. */
#include <kestav.h>
#include <stddef.h>

int header_c99_check(void);

int header_c99_check(void) {
    string_list list = {{{0}}, 0};
    (void)parse_strings(&list, "a,b");
    (void)strindex("abc", 'b');
    return kestav_info("net", "tcp", "user %s logged in from %d", "ann", 42) +
           kestav_log(KESTAV_LEVEL_CRIT, "net", NULL, "%s", "x") + (int)sizeof(g_allmodules[0]) +
           g_levelstrs[0].value;
}
