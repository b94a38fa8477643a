/*
 * Does by hand the separate pieces of work in a logging call, so that the library's cost can be
 * set against them: the bare call, formatting a line, appending to a file, filling a stream and
 * opening a file. The functions share no state and depend on no order of calls. Their attributes
 * keep the compiler from inlining them or using knowledge of their bodies at the call sites.
 */
#include "floors.h"

#include <cstdarg>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

extern "C" {

__attribute__((noinline, noipa)) std::int32_t floor_empty_call(const char *, std::int32_t,
                                                               const char *, const char *,
                                                               std::uint32_t, const char *, ...) {
    return 0;
}

static const char *level_text(std::uint32_t level) {
    static const char *const names[] = {nullptr, "DEBUG", "INFO", "ERROR", "CRIT"};
    // The range test keeps the null entry at index 0 from being returned: level 2 gives "INFO",
    // levels 0 and 5 give "(null)".
    return level >= 1 && level <= 4 ? names[level] : "(null)";
}

__attribute__((noinline, noipa)) std::int32_t floor_format_line(
    std::FILE *out, const char *file, std::int32_t line, const char *module, const char *submodule,
    std::uint32_t level, const char *format, ...) {
    char stamp[20] = {};
    const std::time_t now = std::time(nullptr);
    struct tm local;
    ::localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%m/%d/%Y %H:%M:%S", &local);

    char header[1024];
    // h is the offset at which the next piece continues; a null sub-module leaves out its dot as
    // well.
    int h = std::snprintf(header, sizeof header, "[%s] %s:(%s,%d) %s", stamp, level_text(level),
                          file, line, module);
    if (submodule != nullptr) h += std::snprintf(header + h, sizeof header - h, ".%s", submodule);
    std::snprintf(header + h, sizeof header - h, ": ");

    char message[256];
    va_list args;
    va_start(args, format);
    // A message longer than 255 characters is cut to fit.
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    return std::fprintf(out, "%s%s\n", header, message);
}

__attribute__((noinline, noipa)) std::int32_t floor_append_line(const char *path, const char *text,
                                                                std::size_t len) {
    // O_APPEND places each write at the current end of the file, so emptying it between messages
    // needs no seek here.
    const int fd = ::open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return 0;
    const ssize_t n = ::write(fd, text, len);
    ::close(fd);
    // The number of bytes written, or -1 when the write failed; a failed open has already returned
    // 0.
    return static_cast<std::int32_t>(n);
}

__attribute__((noinline, noipa)) std::size_t floor_fwrite_line(std::FILE *out, const char *text,
                                                               std::size_t len) {
    return std::fwrite(text, 1, len, out);
}

__attribute__((noinline, noipa)) std::int32_t floor_open_close(const char *path) {
    // A missing file is created here too, as in the append floor.
    const int fd = ::open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return 0;
    ::close(fd);
    return 0;
}
}
