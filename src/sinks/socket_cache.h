// The system logger's sockets: one datagram socket per destination path,
// connected once and kept, and the bounded send of one datagram on it. Every
// wire form on such a socket (syslog_record.h, journal_entry.h) sends
// through here. Not installed.
#pragma once

#include "core/message.h"
#include "trust/open_failure.h"
#include "trust/path_trust.h"
#include "trust/refusals.h"

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>

namespace kestav {

// How a send went: sent (or failed with errno), or refused because the
// socket at the path is one the path trust rule does not let a line follow
// (`why` then says which rule).
struct send_state {
    bool refused = false;
    refusal why = refusal::none;
};

// The datagram to the socket at `to` (its trust judged at load), on the
// socket kept for that path: whole or not at all, waiting a bounded time on
// a full queue, never while the final release closes the sockets. The bytes
// sent, or -1 with errno.
ssize_t send_datagram(const trusted_path &to, const msghdr &msg, send_state &how) noexcept;

// A writer's result for a datagram of `length` bytes: its length, -1 when
// it was not sent, or 0 for a socket another user planted, which is not
// written to and said once, as `writer`'s open failure of m's destination.
inline std::int32_t datagram_result(const char *writer, const message &m, const char *path,
                                    ssize_t sent, std::size_t length,
                                    const send_state &how) noexcept {
    if (how.refused) {
        say_open_failure(writer, m, path, how.why, 0);
        return 0;
    }
    return sent >= 0 ? static_cast<std::int32_t>(length) : -1;
}

// This process's id, kept after the first call and forgotten in a forked child.
pid_t process_id() noexcept;

// The process id as decimal digits, ending at end; returns where they begin.
inline char *put_process_id(char *end) noexcept {
    auto pid = static_cast<unsigned long>(process_id());
    do {
        *--end = static_cast<char>('0' + pid % 10);
        pid /= 10;
    } while (pid != 0);
    return end;
}

// The final release, under the writers' lock, closes the sockets.
void close_sockets() noexcept;

}  // namespace kestav
