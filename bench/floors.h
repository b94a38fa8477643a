// Baselines: the least work a logging call of each kind could do. Defined in
// their own translation unit so that the compiler cannot inline or drop them.
#pragma once

#include <cstdint>
#include <cstdio>

extern "C" {

// Same signature as _kestav, does nothing: the floor for a dropped message.
std::int32_t floor_empty_call(const char *file, std::int32_t line, const char *module,
                              const char *submodule, std::uint32_t level, const char *format, ...)
    __attribute__((format(printf, 6, 7)));

// The formatting work of one line done the plain way (time, localtime_r and
// strftime for the stamp, snprintf for the header, vsnprintf for the message)
// and fprintf'd to `out`: the floor for a standard-stream destination.
std::int32_t floor_format_line(std::FILE *out, const char *file, std::int32_t line,
                               const char *module, const char *submodule, std::uint32_t level,
                               const char *format, ...) __attribute__((format(printf, 7, 8)));

// Open (with the library's flags), one write of a preformatted line, close:
// the floor for a file destination.
std::int32_t floor_append_line(const char *path, const char *text, std::size_t len);

// The bytes of a whole line handed to fwrite: the floor for a standard
// stream, when the line is long enough that formatting it is mere copying.
std::size_t floor_fwrite_line(std::FILE *out, const char *text, std::size_t len);

// Open and close only: the floor for a message below a file destination's threshold.
std::int32_t floor_open_close(const char *path);
}
