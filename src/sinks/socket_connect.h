// Connecting a datagram socket to a destination's path, through what the
// path trust rule lets a line follow. Not installed.
#pragma once

#include "trust/path_trust.h"
#include "trust/refusals.h"

namespace kestav {

// connect(2) of fd to the destination's path. A socket in a sticky directory
// others may write to: the one the path trust rule lets the line follow,
// held open (O_PATH) and named through /proc for the connect only, so that
// nothing another user puts there between the look and the connect is used.
// -1 with errno; EACCES for what another user planted, and *why (when
// given) says which rule refused it.
int connect_socket(int fd, const trusted_path &to, refusal *why = nullptr) noexcept;

// Whether a logger the writers may send to listens at the path now, reached
// as they reach it (nothing is sent); for reports.
bool socket_listens(const char *path) noexcept;

// Whether the path fits in a socket's address.
bool fits_socket_address(const char *path) noexcept;

}  // namespace kestav
