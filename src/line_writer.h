// Formats one log line and hands it to the system. Not installed.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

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

// A message as the logging call received it, handed to a destination's writer.
struct message {
    const char *file;
    std::int32_t line;
    const char *module;
    const char *submodule;
    std::uint32_t level;
    const char *format;
    std::va_list *args;
};

}  // namespace kestav
