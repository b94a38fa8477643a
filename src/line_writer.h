// Formats one log line and hands it to the system. Not installed.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <pthread.h>

namespace kestav {

// Exactly one of stream / fd is used: a standard stream, or a file descriptor
// opened for appending (written with a single write call).
struct line_sink {
    std::FILE *stream;
    int fd;
};

std::int32_t write_line(line_sink sink, const char *file, std::int32_t line, const char *module,
                        const char *submodule, std::uint32_t level, const char *format,
                        std::va_list args) noexcept;

// Held while the line writer converts a time: the C library's conversion
// takes a lock of its own, so fork must wait for it (see lifecycle.cpp).
extern pthread_mutex_t g_stamp_mutex;

}  // namespace kestav
