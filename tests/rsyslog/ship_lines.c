/* Logs lines of every awkward shape, then numbered ones, and prints on
 * standard output the fields each line must give once parsed by the rsyslog
 * rulebase: level, file, line, module, submodule ("-" when the line has
 * none) and message, tab-separated and escaped as jq's @tsv does.
 *
 *     ship_lines COUNT PAUSE_US    COUNT numbered lines, PAUSE_US apart
 *
 * Every module it uses must be configured with one file destination. */
#include <kestav.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

struct shape {
    uint32_t level;
    const char *file;
    const char *module, *submodule, *message;
    const char *want_level, *want_file, *want_module, *want_submodule;
};

/* The split at the first dot of "module.sub" is the rulebase's choice. */
static const struct shape shapes[] = {
    {KESTAV_LEVEL_INFO, "socket.c", "net", "tcp", "connection open", "INFO", "socket.c", "net",
     "tcp"},
    {KESTAV_LEVEL_ERROR, "main.c", "net", NULL, "no sub-module", "ERROR", "main.c", "net", NULL},
    {KESTAV_LEVEL_DEBUG, "rx.c", "net.core", "rx", "a dot in the module name", "DEBUG", "rx.c",
     "net", "core.rx"},
    {KESTAV_LEVEL_CRIT, "main loop.c", "my app", "main loop", "spaces in every name", "CRIT",
     "main loop.c", "my app", "main loop"},
    {KESTAV_LEVEL_NONE, NULL, "net", "tcp.rx", "no level name, no file", "(null)", "(null)", "net",
     "tcp.rx"},
    {7, "x.c", "net", "", "an empty sub-module, a level without a name", "(null)", "x.c", "net",
     ""},
    {KESTAV_LEVEL_INFO, "x.c", "net", "io",
     "colons: here: and [brackets] (parens) {braces} \"quotes\" 100% back\\slash, trailing spaces  "
     " ",
     "INFO", "x.c", "net", "io"},
    {KESTAV_LEVEL_INFO, "x.c", "my app", NULL, "", "INFO", "x.c", "my app", NULL},
};

static void put_field(const char *text, char end) {
    for (; *text; ++text) {
        switch (*text) {
        case '\\': fputs("\\\\", stdout); break;
        case '\t': fputs("\\t", stdout); break;
        case '\n': fputs("\\n", stdout); break;
        case '\r': fputs("\\r", stdout); break;
        default: putchar(*text);
        }
    }
    putchar(end);
}

static void expect(const char *level, const char *file, int line, const char *module,
                   const char *submodule, const char *message) {
    put_field(level, '\t');
    put_field(file, '\t');
    printf("%d\t", line);
    put_field(module, '\t');
    put_field(submodule ? submodule : "-", '\t');
    put_field(message, '\n');
}

static int log_shapes(int line) {
    for (size_t i = 0; i < sizeof shapes / sizeof shapes[0]; ++i, ++line) {
        const struct shape *s = &shapes[i];
        if (_kestav(s->file, line, s->module, s->submodule, s->level, "%s", s->message) <= 0)
            return -1;
        expect(s->want_level, s->want_file, line, s->want_module, s->want_submodule, s->message);
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fputs("usage: ship_lines COUNT PAUSE_US\n", stderr);
        return 2;
    }
    int count = atoi(argv[1]);
    long pause_us = atol(argv[2]);
    if (kestav_init() != 0 || log_shapes(1000) != 0) return 1;
    for (int i = 1; i <= count; ++i) {
        char message[64];
        snprintf(message, sizeof message, "line %d of %d", i, count);
        if (_kestav("ship_lines.c", i, "seq", "n", KESTAV_LEVEL_INFO, "%s", message) <= 0) return 1;
        expect("INFO", "ship_lines.c", i, "seq", "n", message);
        fflush(stdout);
        nanosleep(&(struct timespec){pause_us / 1000000, pause_us % 1000000 * 1000}, NULL);
    }
    if (log_shapes(2000) != 0) return 1;
    return kestav_uninit();
}
