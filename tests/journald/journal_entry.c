/* Logs one large message to the journal (configured by the caller), a few
 * of its lines apart, and writes the MESSAGE journald must hold for it to
 * standard output. With "names", logs one message of module MODULE whose
 * source file and sub-module names hold terminal controls, broken UTF-8 and
 * a newline.
 *
 *     journal_entry BYTES
 *     journal_entry names MODULE */
#define _GNU_SOURCE
#include <kestav.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "names") == 0) {
        if (kestav_init() != 0) return 1;
        const int32_t sent = _kestav("a\x1b[1A\r\xc2\x9b.c", 7, argv[2], "sub\x9d\n0;t\xe2\x82",
                                     KESTAV_LEVEL_INFO, "names");
        return sent > 0 && kestav_uninit() == 0 ? 0 : 1;
    }
    if (argc != 2) return 2;
    const size_t n = (size_t)strtoul(argv[1], NULL, 10);
    char *text = malloc(n + 1);
    if (text == NULL) return 1;
    for (size_t i = 0; i < n; ++i) text[i] = (char)('a' + i % 26);
    for (size_t i = 1000; i < n; i += n / 4) text[i] = '\n';
    text[n] = '\0';
    if (kestav_init() != 0) return 1;
    const int32_t sent = _kestav("journal_entry.c", 42, "seq", "big", KESTAV_LEVEL_INFO, "%s",
                                 text);
    if (sent <= 0) {
        fprintf(stderr, "not sent: %d\n", (int)sent);
        return 1;
    }
    printf("INFO:(journal_entry.c,42) seq.big: %s", text);
    free(text);
    return kestav_uninit();
}
