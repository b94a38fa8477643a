// Which rows the system logger's kinds take, and whether a logger listens
// for them; their wire forms are syslog_record.h and journal_entry.h, their
// sockets socket_cache.h. Not installed.
#pragma once

#include <cstddef>

namespace kestav {

// Decided when the configuration loads: one of the system logger's own paths
// (whatever is there then), or a path that names a socket then.
bool names_system_logger(const char *outputto) noexcept;

// The explicit form of a socket destination: "socket=" and the path. Such a
// destination is a socket whatever is at the path, and never a file.
inline constexpr char socket_prefix[] = "socket=";
inline constexpr std::size_t socket_prefix_length = sizeof socket_prefix - 1;
bool names_socket_explicitly(const char *outputto) noexcept;

// journald's own socket, by its path or in the explicit form.
bool names_journal(const char *outputto) noexcept;
bool names_journal_explicitly(const char *outputto) noexcept;

}  // namespace kestav
