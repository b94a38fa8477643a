/* A field on standard output as jq's @tsv writes it, then `end`. */
#pragma once

#include <stdio.h>

static inline void put_field(const char *text, char end) {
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
