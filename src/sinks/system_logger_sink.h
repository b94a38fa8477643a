// The system logger destination: each line one datagram to a Unix socket,
// in the form syslog(3) sends. Not installed.
#pragma once

#include "line/line_writer.h"
#include "trust/path_trust.h"

#include <cstddef>
#include <cstdint>

namespace kestav {

// Decided when the configuration loads: one of the system logger's own paths
// (whatever is there then), or a path that names a socket then.
bool names_system_logger(const char *outputto) noexcept;

// The explicit form of a socket destination: "socket=" and the path. Such a
// destination is a socket whatever is at the path, and never a file.
inline constexpr char socket_prefix[] = "socket=";
inline constexpr std::size_t socket_prefix_length = sizeof socket_prefix - 1;
bool names_socket_explicitly(const char *outputto) noexcept;

// Sends the line as one record when `passes`; a dropped message sends
// nothing. The record's length, -1 when it was not sent, 0 when the socket
// is one the path trust rule does not let a line follow.
std::int32_t write_to_system_logger(const trusted_path &to, bool passes, const message &m) noexcept;

// Whether a logger the writer may send to listens at the path now (nothing
// is sent); for reports.
bool system_logger_listens(const char *path) noexcept;

// The same for the explicit form, handed the whole configured text.
std::int32_t write_to_named_socket(const trusted_path &to, bool passes, const message &m) noexcept;
bool named_socket_listens(const char *outputto) noexcept;

// The final release, under the writers' lock, closes the sockets.
void close_system_logger() noexcept;

}  // namespace kestav
