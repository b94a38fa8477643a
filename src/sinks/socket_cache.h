// The system logger's sockets: one datagram socket per destination path,
// connected once and kept, and the bounded send of one datagram on it. Every
// wire form on such a socket (syslog_record.h, journal_entry.h) sends
// through here. Not installed.
#pragma once

#include "core/message.h"
#include "trust/open_failure.h"
#include "trust/path_trust.h"
#include "trust/refusals.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>

namespace kestav {

// How a send went: sent (or failed with errno), or refused because the
// socket at the path is one the path trust rule does not let a line follow
// (`why` then says which rule).
// held: the line waits in the destination's backlog (socket_backlog.h), to
// be handed over by a later call; dropped: the backlog was full, and the
// line is lost. error: the errno of a send that failed.
struct send_state {
    bool refused = false;
    refusal why = refusal::none;
    bool held = false;
    bool dropped = false;
    int error = 0;
};

// The datagram to the socket at `to` (its trust judged at load), on the
// socket kept for that path: whole or not at all, never while the final
// release closes the sockets. Records held for the path go first, without
// waiting. A full queue is waited for once, up to the bound; the datagram
// is then held (how.held, 0 returned), and so is every later one until the
// backlog is empty again. The bytes sent, 0 when held, or -1 with errno.
ssize_t send_datagram(const trusted_path &to, const msghdr &msg, send_state &how) noexcept;

// A writer's result for a datagram of `length` bytes: its length, 0 when it
// is held for a later call, -1 when it was not sent, or 0 for a socket
// another user planted, which is not written to. The first failure after
// each load is said, as `writer`'s open failure of m's destination: a
// planted socket, a logger that is not there (or refuses), a backlog full;
// not a record too large for the socket, which is the line's own.
inline std::int32_t datagram_result(const char *writer, const message &m, const char *path,
                                    ssize_t sent, std::size_t length,
                                    const send_state &how) noexcept {
    if (how.refused) {
        say_open_failure(writer, m, path, how.why, 0);
        return 0;
    }
    if (how.held) return 0;
    if (sent >= 0) return static_cast<std::int32_t>(length);
    if (how.dropped) {
        say_failure_in_words(writer, m, path,
                             "the logger reads nothing and the backlog is full: records dropped");
    } else if (how.error != 0 && how.error != EMSGSIZE && how.error != EAGAIN) {
        say_open_failure(writer, m, path, refusal::none, how.error);
    }
    return -1;
}

// The socket for `to` made and connected when the configuration loads (as
// openlog(3) with LOG_NDELAY), so that a program that enters a chroot or
// drops privileges before its first line still reaches its logger. A logger
// not there yet is tried again at the next line.
void connect_at_load(const trusted_path &to) noexcept;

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

// The final release, under the writers' lock, hands over what the backlogs
// hold (waiting for room at most the bound at a time) and closes the sockets,
// once the sends under way have ended. False, with nothing closed, when sends
// are still counted after sender_wait_ms: a thread left a call without
// returning from it (siglongjmp out of a signal handler during a send).
inline constexpr long sender_wait_ms = 2000;
bool close_sockets() noexcept;

}  // namespace kestav
