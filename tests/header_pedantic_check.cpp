// Compiled as pedantic C++ with warnings as errors: the macros accept the C
// library's %m, and the va_list form checks its format.
#include <kestav.h>

#include <cstdarg>

KESTAV_PRINTF(1, 2) int header_pedantic_check(const char *format, ...);

int header_pedantic_check(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int n = _kestav_v("a.cpp", 1, "net", nullptr, KESTAV_LEVEL_INFO, format, args);
    va_end(args);
    return n + kestav_error("net", nullptr, "open: %m") +
           kestav_log(KESTAV_LEVEL_INFO, "net", "tcp", "%d: %m", 1);
}
