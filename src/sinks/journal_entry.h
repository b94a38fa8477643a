// journald's destination: each line an entry of journald's own protocol on
// its socket. Not installed.
#pragma once

#include "core/message.h"
#include "trust/path_trust.h"

#include <cstdint>

namespace kestav {

// journald's own socket.
inline constexpr char journal_socket[] = "/run/systemd/journal/socket";

// Sends the line as one entry when `passes` (a dropped message sends
// nothing): one datagram, or a sealed memory file passed over the socket
// when it is too large for one. The entry's length, -1 when it was not
// sent, 0 when the socket is one the path trust rule does not let a line
// follow.
std::int32_t write_to_journal(const trusted_path &to, bool passes, const message &m) noexcept;

}  // namespace kestav
