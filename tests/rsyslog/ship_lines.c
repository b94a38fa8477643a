/* Logs lines of every awkward shape, then numbered ones, and prints on
 * standard output the fields each line must give once parsed by the rsyslog
 * rulebase: level, file, line, module, submodule ("-" when the line has
 * none) and message, tab-separated and escaped as jq's @tsv does.
 *
 *     ship_lines COUNT PAUSE_US [SUB [odd|multi]]
 *
 * COUNT numbered lines "seq.SUB" ("seq.n" by default), PAUSE_US apart (0:
 * at full speed). With "odd", messages that only the central host's file
 * shows as they must be follow the shapes: bytes that are not UTF-8 and C1
 * controls (written as \xNN by the library). With "multi", messages holding newlines,
 * each one record. With either, messages of 60,000 characters and more;
 * the last two, of 200,000 and 1,200,000 characters (past rsyslog's 1 MiB
 * message size), are past what the sending host forwards whole: nothing is
 * printed for them, the test looks at what arrives of them. Every module
 * it uses must be configured with one file destination. */
#include <kestav.h>

#include "tsv_field.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

/* Message as logged, message as it arrives at the central host. */
struct pair {
    const char *message, *want;
};
static const struct pair odd[] = {
    {"UTF-8 kept: caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
     "UTF-8 kept: caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
    /* The library writes bytes that are not UTF-8, and the C1 controls, as
     * \xNN. */
    {"lone bytes \xff\xfe\x80 end", "lone bytes \\xff\\xfe\\x80 end"},
    {"cut short \xe2\x82", "cut short \\xe2\\x82"},
    {"overlong \xc0\xaf slash", "overlong \\xc0\\xaf slash"},
    {"surrogate \xed\xa0\x80 half", "surrogate \\xed\\xa0\\x80 half"},
    {"past U+10FFFF \xf4\x90\x80\x80 end", "past U+10FFFF \\xf4\\x90\\x80\\x80 end"},
    {"C1 \xc2\x9b"
     "2K CSI, \xc2\x9d"
     "0;t\xc2\x9c OSC",
     "C1 \\xc2\\x9b2K CSI, \\xc2\\x9d0;t\\xc2\\x9c OSC"},
    /* The library writes control characters but the tab as \xNN. */
    {"controls \x01 \x1b[31m red \x7f del, a\ttab",
     "controls \\x01 \\x1b[31m red \\x7f del, a\ttab"},
};
/* The library puts a tab after each newline inside a message: only a
 * line's first begins with "[". */
static const struct pair multi[] = {
    {"first\nsecond", "first\n\tsecond"},
    {"forged\n[01/01/2026 00:00:00] INFO:(x.c,1) net: not a line of its own",
     "forged\n\t[01/01/2026 00:00:00] INFO:(x.c,1) net: not a line of its own"},
    {"ends with a newline\n", "ends with a newline\n\t"},
    {"\n\n", "\n\t\n\t"},
};
/* The lines past the limit are those at lines 3998 and 3999
 * (rsyslog_test.sh). */
enum { past_limit = 200000, past_message_size = 1200000, past_limit_line = 3998 };
static const int long_lengths[] = {60000, 65536, 100000, past_limit, past_message_size};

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

static int log_pairs(const struct pair *pairs, size_t count, const char *file, const char *sub,
                     int line) {
    for (size_t i = 0; i < count; ++i, ++line) {
        if (_kestav(file, line, "net", sub, KESTAV_LEVEL_INFO, "%s", pairs[i].message) <= 0)
            return -1;
        expect("INFO", file, line, "net", sub, pairs[i].want);
    }
    return 0;
}

static int log_long(void) {
    int line = 3100;
    for (size_t i = 0; i < sizeof long_lengths / sizeof long_lengths[0]; ++i, ++line) {
        int length = long_lengths[i];
        char *message = malloc(length + 1);
        if (!message) return -1;
        for (int k = 0; k < length; ++k) message[k] = (char)('a' + k % 26);
        snprintf(message, length + 1, "%d characters ", length);
        message[strlen(message)] = 'a';
        message[length] = '\0';
        if (length == past_limit) line = past_limit_line;
        int written = _kestav("odd.c", line, "net", "long", KESTAV_LEVEL_INFO, "%s", message);
        if (written > 0 && length < past_limit)
            expect("INFO", "odd.c", line, "net", "long", message);
        free(message);
        if (written <= 0) return -1;
    }
    return 0;
}

int main(int argc, char **argv) {
    const char *extra = argc == 5 ? argv[4] : "";
    if (argc < 3 || argc > 5 || (argc == 5 && strcmp(extra, "odd") && strcmp(extra, "multi"))) {
        fputs("usage: ship_lines COUNT PAUSE_US [SUB [odd|multi]]\n", stderr);
        return 2;
    }
    int count = atoi(argv[1]);
    long pause_us = atol(argv[2]);
    const char *sub = argc > 3 ? argv[3] : "n";
    if (kestav_init() != 0 || log_shapes(1000) != 0 ||
        (!strcmp(extra, "odd") &&
         log_pairs(odd, sizeof odd / sizeof odd[0], "odd.c", "odd", 3000)) ||
        (!strcmp(extra, "multi") &&
         log_pairs(multi, sizeof multi / sizeof multi[0], "multi.c", "multi", 4000) != 0) ||
        (*extra && log_long() != 0))
        return 1;
    for (int i = 1; i <= count; ++i) {
        char message[64];
        snprintf(message, sizeof message, "line %d of %d", i, count);
        if (_kestav("ship_lines.c", i, "seq", sub, KESTAV_LEVEL_INFO, "%s", message) <= 0) return 1;
        expect("INFO", "ship_lines.c", i, "seq", sub, message);
        if (pause_us > 0) {
            fflush(stdout);
            nanosleep(&(struct timespec){pause_us / 1000000, pause_us % 1000000 * 1000}, NULL);
        }
    }
    if (log_shapes(2000) != 0) return 1;
    return kestav_uninit();
}
