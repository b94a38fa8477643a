/*
 * kestav: per-module logging configured by a plain-text file.
 *
 *     #include <kestav.h>
 *
 *     int main(void) {
 *         kestav_init();                       // reads /tmp/kestav.conf
 *         kestav_info("net", "tcp", "user %s logged in from %d", "ann", 42);
 *         kestav_error("ui", NULL, "no display");
 *         kestav_uninit();
 *     }
 *
 * /tmp/kestav.conf, one line per module:
 *
 *     net=outputto=/var/log/net.log:level=INFO:modules=tcp*,udp:files=socket.c
 *     ui=level=ERROR
 *
 * `kill -USR2 <pid>` makes the next logging call re-read the file.
 * Every function may be called from any thread, though only
 * kestav_request_reload from a signal handler: each line is written whole,
 * and each call is decided by one configuration, the one before a reload or
 * the one after it; no call waits for another thread's reload (see THREADS in
 * kestav(3)).
 *
 * Source file names: the kestav_* macros pass the file's base name
 * (__FILE_NAME__, "src/net/socket.c" becomes "socket.c") so that a files=
 * list matches the name users write. Define KESTAV_FILE before including this
 * header to pass something else (for example __FILE__), or KESTAV_NO_LOCATION
 * to pass no file (printed "(null)") and line 0.
 */
#ifndef KESTAV_H
#define KESTAV_H

#include <stdarg.h> /* va_list, for _kestav_v */
#include <stddef.h> /* NULL, the usual "no sub-module" argument */
#include <stdint.h>

#include "kestav_version.h" /* KESTAV_VERSION_MAJOR, _MINOR, _PATCH */

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) || defined(__clang__)
#define KESTAV_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#define KESTAV_API __attribute__((visibility("default")))
/* The C library's %m is an extension to ISO C: -Wpedantic warns of it, with
 * the printf form and with the GNU one alike, while it keeps checking the
 * arguments against the format. The macros below accept it without a word. */
#define KESTAV_EXTENSION __extension__
#else
#define KESTAV_PRINTF(fmt, args)
#define KESTAV_API
#define KESTAV_EXTENSION
#endif

/* Level numbers: higher is more severe; 0 is "no level" (no threshold, no name). */
#define KESTAV_LEVEL_NONE 0u
#define KESTAV_LEVEL_DEBUG 1u
#define KESTAV_LEVEL_INFO 2u
#define KESTAV_LEVEL_ERROR 3u
#define KESTAV_LEVEL_CRIT 4u

/* Fixed limits of the tables below. */
#define KESTAV_MAX_MODULES 20  /* rows of g_allmodules */
#define KESTAV_MAX_STRINGS 20  /* items of a string_list */
#define KESTAV_STRING_SIZE 256 /* bytes per item, terminator included */
#define KESTAV_NAME_SIZE 128   /* bytes of a module name, terminator included */

/* One row of the level table. */
typedef struct level_str {
    const char *name;
    int32_t value;
} level_str;

/* A comma-separated list from the configuration (sub-module patterns or file names). */
typedef struct string_list {
    char items[KESTAV_MAX_STRINGS][KESTAV_STRING_SIZE];
    int32_t count; /* slots in use, from the front */
} string_list;

/* One configured module. The field order and widths are part of the ABI. */
typedef struct module_entry {
    char name[KESTAV_NAME_SIZE];
    char *outputto;       /* NULL: stdout for DEBUG/INFO, stderr otherwise */
    uint32_t level;       /* threshold; 0 lets every level through */
    string_list *modules; /* sub-module patterns, NULL: no filter */
    string_list *files;   /* source file names, NULL: no filter */
} module_entry;

/* The module table, filled from the configuration; read-only for programs.
 * While another thread reloads, a row being read may be rewritten. */
KESTAV_API extern module_entry g_allmodules[KESTAV_MAX_MODULES];
/* "DEBUG" 1, "INFO" 2, "ERROR" 3, "CRIT" 4. */
KESTAV_API extern const level_str g_levelstrs[4];

/* Counted: only the first call installs the SIGUSR2 handler and reads the file.
 * Returns 0, or -1 when SIGUSR2 already has a handler of the program's own.
 * SIGUSR2 reaches the handler only in a thread that does not block it; a
 * SIGUSR2 that comes before this call (or after an exec) ends the process, and
 * a handler the program installs later ends the reloads by signal. */
KESTAV_API int32_t kestav_init(void);
/* As kestav_init, counted with it, but installs no handler and leaves SIGUSR2
 * as it is: for programs that handle SIGUSR2 themselves, or take their signals
 * with sigwait or signalfd. Reloads then come from kestav_request_reload. */
KESTAV_API int32_t kestav_init_no_signal(void);
/* The call matching the last kestav_init releases the table. Always 0. */
KESTAV_API int32_t kestav_uninit(void);
/* Asks for a reload exactly as SIGUSR2 does: the next logging call, in any
 * thread, re-reads the file. Async-signal-safe, so a signal handler of the
 * program's own may call it; no request is lost. */
KESTAV_API void kestav_request_reload(void);

/* Logs one line. Returns the number of characters written, 0 when nothing was
 * written (module not configured, filtered, destination not openable...), or a
 * negative number when the system refused the line. Prefer the macros below. */
KESTAV_API int32_t _kestav(const char *file, int32_t line, const char *module,
                           const char *submodule, uint32_t level, const char *format, ...)
    KESTAV_PRINTF(6, 7);

/* _kestav with the arguments as a va_list, as vsyslog is to syslog: for a
 * program's own logging function that takes a format and its arguments. The
 * same checks and results. */
KESTAV_API int32_t _kestav_v(const char *file, int32_t line, const char *module,
                             const char *submodule, uint32_t level, const char *format,
                             va_list args) KESTAV_PRINTF(6, 0);

/* First occurrence of the byte c in text, or NULL; never the terminator. */
KESTAV_API char *strindex(const char *text, int32_t c);
/* Appends the comma-separated items of text to list (at most 20 items of at
 * most 255 characters; longer items are cut). Always 0. */
KESTAV_API int32_t parse_strings(string_list *list, const char *text);

/* What a call site of the macros below remembers: the configuration under
 * which its last message was dropped. Zero at first; the library fills it. */
typedef struct kestav_site {
    const uint64_t *generation; /* the library's count of configuration changes */
    uint64_t dropped;           /* KESTAV_SITE_KEY_ of the drop, or 0 */
} kestav_site;
#define KESTAV_SITE_KEY_(generation, level) ((((uint64_t)(generation)) << 4) | 8u | (level))

/* _kestav for a call site of the macros whose level (below 8), module,
 * sub-module and file are constants: a message dropped without a trace is
 * remembered in *site, so that the site's next calls under the same
 * configuration are dropped before the call. */
KESTAV_API int32_t _kestav_site(kestav_site *site, const char *file, int32_t line,
                                const char *module, const char *submodule, uint32_t level,
                                const char *format, ...) KESTAV_PRINTF(7, 8);

#ifndef KESTAV_FILE
#if defined(KESTAV_NO_LOCATION)
#define KESTAV_FILE ((const char *)0)
#elif defined(__FILE_NAME__)
#define KESTAV_FILE __FILE_NAME__
#else
#define KESTAV_FILE __FILE__
#endif
#endif

#ifdef KESTAV_NO_LOCATION
#define KESTAV_LINE 0
#else
#define KESTAV_LINE __LINE__
#endif

/* A compile-time floor: with KESTAV_MIN_LEVEL defined (to a level number)
 * before this header, the macros of the levels below it compile to nothing,
 * their arguments unevaluated; kestav_log too when its level is a constant. */
#ifndef KESTAV_MIN_LEVEL
#define KESTAV_MIN_LEVEL 0
#endif
static inline int32_t kestav_nothing_(void) { return 0; }
#if KESTAV_MIN_LEVEL > 0
#define KESTAV_BELOW_FLOOR_(level) (__builtin_constant_p(level) && (level) < KESTAV_MIN_LEVEL)
#else
#define KESTAV_BELOW_FLOOR_(level) 0
#endif

/* kestav_log(level, module, submodule, format, ...); submodule may be NULL.
 * With GNU C (GCC, clang) a call site whose level, module, sub-module and file
 * are constants keeps a kestav_site: a message it dropped costs a few
 * instructions and no call until the configuration changes (a load, a reload
 * request, SIGUSR2). Define KESTAV_NO_SITE_CACHE for plain calls. */
#if (defined(__GNUC__) || defined(__clang__)) && !defined(KESTAV_NO_SITE_CACHE)
static inline int kestav_site_dropped_(const kestav_site *site, uint32_t level) {
    const uint64_t *generation = __atomic_load_n(&site->generation, __ATOMIC_RELAXED);
    return generation != 0 &&
           __atomic_load_n(&site->dropped, __ATOMIC_RELAXED) ==
               KESTAV_SITE_KEY_(__atomic_load_n(generation, __ATOMIC_RELAXED), level);
}
#define KESTAV_SITE_CONSTANT_(level, module, submodule)             \
    (__builtin_constant_p(level) && __builtin_constant_p(module) && \
     __builtin_constant_p(submodule) && __builtin_constant_p(KESTAV_FILE) && (level) < 8u)
#define kestav_log(level, module, submodule, ...)                                                 \
    (__extension__({                                                                              \
        static kestav_site kestav_site_;                                                          \
        KESTAV_BELOW_FLOOR_(level)                                                                \
        ? 0                                                                                       \
        : KESTAV_SITE_CONSTANT_(level, module, submodule)                                         \
            ? (kestav_site_dropped_(&kestav_site_, (level))                                       \
                   ? 0                                                                            \
                   : _kestav_site(&kestav_site_, KESTAV_FILE, KESTAV_LINE, (module), (submodule), \
                                  (level), __VA_ARGS__))                                          \
            : _kestav(KESTAV_FILE, KESTAV_LINE, (module), (submodule), (level), __VA_ARGS__);     \
    }))
#else
#define kestav_log(level, module, submodule, ...)                                       \
    (KESTAV_EXTENSION _kestav(KESTAV_FILE, KESTAV_LINE, (module), (submodule), (level), \
                              __VA_ARGS__))
#endif
#if KESTAV_MIN_LEVEL > 1
#define kestav_debug(module, submodule, ...) kestav_nothing_()
#else
#define kestav_debug(module, submodule, ...) \
    kestav_log(KESTAV_LEVEL_DEBUG, module, submodule, __VA_ARGS__)
#endif
#if KESTAV_MIN_LEVEL > 2
#define kestav_info(module, submodule, ...) kestav_nothing_()
#else
#define kestav_info(module, submodule, ...) \
    kestav_log(KESTAV_LEVEL_INFO, module, submodule, __VA_ARGS__)
#endif
#if KESTAV_MIN_LEVEL > 3
#define kestav_error(module, submodule, ...) kestav_nothing_()
#else
#define kestav_error(module, submodule, ...) \
    kestav_log(KESTAV_LEVEL_ERROR, module, submodule, __VA_ARGS__)
#endif
#if KESTAV_MIN_LEVEL > 4
#define kestav_crit(module, submodule, ...) kestav_nothing_()
#else
#define kestav_crit(module, submodule, ...) \
    kestav_log(KESTAV_LEVEL_CRIT, module, submodule, __VA_ARGS__)
#endif

#ifdef __cplusplus
}
#endif

#endif /* KESTAV_H */
