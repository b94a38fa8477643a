// Formats one log line and hands it to the system. Not installed.
#pragma once

#include "core/message.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace kestav {

// A record: the line's time stamp as "Mmm dd hh:mm:ss" (15 characters) and
// the line from its level on, without its newline, handed to `to`.
using record_sender = std::int32_t (*)(const void *to, std::uint32_t level, const char *stamp,
                                       const char *body, std::size_t body_len) noexcept;

// Exactly one of stream / fd / record is used: a standard stream, a file
// descriptor opened for appending (written with a single write call), or a
// record sender.
struct line_sink {
    std::FILE *stream;
    int fd;
    record_sender record = nullptr;
    const void *record_to = nullptr;  // what the sender is handed
};

// The line of the call `m` (its args set), handed to `sink`.
std::int32_t write_line(line_sink sink, const message &m) noexcept;

}  // namespace kestav
