// The system logger's sockets: a datagram socket per destination path,
// connected once, and one send per line that names no path, so the kernel
// looks none up; a logger gone since the connect is looked up again.
#include "sinks/socket_cache.h"

#include "core/errno_kept.h"
#include "kestav.h"
#include "line/time_stamp.h"
#include "sinks/journal_entry.h"
#include "sinks/socket_backlog.h"
#include "sinks/socket_connect.h"
#include "trust/process_ids.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <climits>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestav {

namespace {

// A full queue is waited for up to the bound; a signal that cuts the wait
// short does not start the bound again. Once a send has waited out the bound, the receiver has
// stopped reading: its line and every later one go to the backlog, at once, until the backlog is
// empty again.
constexpr long wait_bound_ms = 50;
// The final hand-over looks for room again this often.
constexpr long wait_step_ms = 10;
// The final release and the process's exit wait for room for what is held
// at most the bound at a time (the logger takes nothing meanwhile), and this
// long in all.
constexpr std::int64_t hand_over_all_ns = 5'000'000'000;
// While the backlog stays full, the record that counts the dropped lines
// goes at most this often, before the next line held, and at once when the
// backlog is empty again: a logger that reads slowly gets one such record a
// second, not one for every line it makes room for.
constexpr std::int64_t count_record_ns = 1'000'000'000;
// A call hands over at most this many held records before its own line, so
// that it holds the backlog's lock for little time (about 0.5 ms) however
// much is held: a logger that reads again gets at most this many with each
// line, and what is left with the next lines or at the final release.
constexpr std::uint32_t records_per_call = 256;

std::int64_t monotonic_ns() noexcept {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// A socket of a slot: its number and its identity, recorded when it was
// made: the host may close its number and open something else there (a
// daemon closing every descriptor). The identity is the kernel's socket
// cookie, unique for as long as the system runs, where an inode number may
// come back.
struct held_socket {
    std::atomic<int> fd{-1};
    std::atomic<std::uint64_t> cookie{0};
};

// One datagram socket per destination path, connected to it, so that a send
// makes the kernel look up no path. A slot is claimed for a path at its first
// line and given up only by the final release.
//
// A socket is connected before it is published, never while another thread
// may use it: a logger gone since the connect gets a new socket, and the old
// one is retired, closed by the last send that may still hold it. The sends
// count themselves in users[epoch's parity]; publishing a replacement turns
// the epoch, so the old parity's count only falls, and the send that brings
// it to 0 closes the retired socket. One retired socket at a time: while it
// waits, a send that needs a new socket fails instead.
struct connection {
    // Set, with release, once path is written; the path stays as it is
    // until the final release, which no sender overlaps.
    std::atomic<bool> claimed{false};
    char path[sizeof(sockaddr_un::sun_path)] = {};
    held_socket current;  // published with release on its fd
    held_socket retired;
    std::atomic<std::uint32_t> epoch{0};
    std::atomic<std::uint32_t> users[2] = {0, 0};
    // The records the receiver could not take without a wait, oldest first.
    socket_backlog backlog;
};

// Two tables' worth: a reload may name new paths before the final release
// frees the old ones. A path beyond them gets a socket for its line alone.
constexpr std::size_t connection_slots = 2 * KESTAV_MAX_MODULES;
connection g_connections[connection_slots];

// The sends under way, and a flag the final release sets while it closes the
// sockets: a send that finds it set sends nothing. One atomic word, so a
// sender and the release order themselves in its single modification order.
std::atomic<std::uint32_t> g_senders{0};
constexpr std::uint32_t closing = std::uint32_t{1} << 31;
// 0 until the first line of the process, and again in a forked child.
std::atomic<pid_t> g_pid{0};
// Held while a slot is claimed or its socket made and published, and by
// fork: the kernel copies the descriptors before the memory, so a socket
// made by another thread during a fork could be published to a child that
// lacks it. Nothing under it blocks or allocates.
pthread_mutex_t g_socket_mutex = PTHREAD_MUTEX_INITIALIZER;

// fd's socket cookie; false for what is not a socket, or not open.
bool cookie_of(int fd, std::uint64_t &cookie) noexcept {
    socklen_t len = sizeof cookie;
    return ::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &len) == 0 && len == sizeof cookie;
}

// One getsockopt, a system call cheaper than fstat: the number still holds
// the socket recorded.
bool still_ours(const held_socket &h, int fd) noexcept {
    std::uint64_t cookie = 0;
    return cookie_of(fd, cookie) && cookie == h.cookie.load(std::memory_order_relaxed);
}

// Closes h's socket unless its number is no longer ours (the host's now).
void close_held(held_socket &h) noexcept {
    const int fd = h.fd.exchange(-1, std::memory_order_relaxed);
    if (fd >= 0 && still_ours(h, fd)) ::close(fd);
}

void before_fork() { pthread_mutex_lock(&g_socket_mutex); }

void after_fork_in_parent() { pthread_mutex_unlock(&g_socket_mutex); }

// Only the forking thread goes on in the child, and it took the lock: no
// send is under way there (the final release, which fork excludes, is not
// either). The sockets are whole and serve the child as they are; its
// records carry the child's pid.
void after_fork_in_child() {
    pthread_mutex_unlock(&g_socket_mutex);
    g_senders.store(0, std::memory_order_relaxed);
    for (connection &c : g_connections) {
        if (!c.claimed.load(std::memory_order_relaxed)) break;
        close_held(c.retired);
        c.users[0].store(0, std::memory_order_relaxed);
        c.users[1].store(0, std::memory_order_relaxed);
        // The parent hands over what it holds; the child sends only its own.
        c.backlog.forget_in_child();
    }
    g_pid.store(0, std::memory_order_relaxed);
}

// At load time, before the host registers any handler of its own: this
// prepare handler then runs after the host's (which may log) and this child
// handler before the host's. Registered before state.cpp's (a lower
// priority runs first), so that its prepare runs after that one: the
// sockets' lock is a leaf (rules 1 and 11 in state.h).
__attribute__((constructor(101))) void register_fork_handlers() {
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

// The errors of a send that a wait may cure: a full queue (one step of the
// socket's send time-out), an interruption, no buffer for now.
bool is_full_for_now(int err) noexcept {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ENOBUFS;
}

// The errors of a send to a logger gone since the connect (or not there at
// it, or that shut its socket; a closed peer's reset comes first).
bool is_logger_gone(int err) noexcept {
    return err == ECONNREFUSED || err == ECONNRESET || err == ENOTCONN || err == ENOENT ||
           err == EPIPE;
}

// The last send of an old parity closes the socket retired under it.
void leave(connection &c, unsigned parity) noexcept {
    if (c.users[parity].fetch_sub(1) == 1 && (c.epoch.load() & 1) != parity) {
        if (c.retired.fd.load() >= 0) close_held(c.retired);
    }
}

// The send's count on c: in users[the epoch's parity], taken again when the
// epoch turned meanwhile, so that a send counted under the old parity never
// reads the socket published after it. The count taken back is given back
// as every send's is: it may be the old parity's last (the send it kept
// from closing the retired socket has left meanwhile), and then closes it.
unsigned enter(connection &c) noexcept {
    for (;;) {
        const std::uint32_t e = c.epoch.load();
        c.users[e & 1].fetch_add(1);
        if (c.epoch.load() == e) return e & 1;
        leave(c, e & 1);
    }
}

// A new socket for c, connected, in place of `seen` (the number in use, found
// gone stale or disconnected, or -1): published under the lock unless another
// thread has already replaced `seen`, whose socket is then used. A stale
// number is left alone, whatever it holds now; a disconnected socket of ours
// is retired. -1 with errno when none could be made or connected.
int new_socket(connection &c, int seen, bool seen_is_ours, const trusted_path &to,
               send_state &how) noexcept {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::uint64_t cookie = 0;
    if (fd < 0) return -1;
    if (!cookie_of(fd, cookie) || connect_socket(fd, to, &how.why) != 0) {
        if (errno == EACCES) how.refused = true;
        const errno_kept kept;  // why it failed
        ::close(fd);
        return -1;
    }
    pthread_mutex_lock(&g_socket_mutex);
    int use = c.current.fd.load(std::memory_order_relaxed);
    const bool replace = use == seen && (!seen_is_ours || c.retired.fd.load() < 0);
    if (replace) {
        if (seen >= 0 && seen_is_ours) {
            c.retired.cookie.store(c.current.cookie.load(std::memory_order_relaxed),
                                   std::memory_order_relaxed);
            c.retired.fd.store(seen);
        }
        c.current.cookie.store(cookie, std::memory_order_relaxed);
        c.current.fd.store(fd, std::memory_order_release);
        if (seen >= 0 && seen_is_ours) c.epoch.fetch_add(1);
        use = fd;
    }
    pthread_mutex_unlock(&g_socket_mutex);
    if (!replace) {
        ::close(fd);
        // The old socket still waits for its last send to close it.
        if (use == seen) {
            errno = EAGAIN;
            return -1;
        }
    }
    return use;
}

// The slot's socket, checked against the number's identity first.
int socket_of(connection &c, const trusted_path &to, send_state &how) noexcept {
    const int fd = c.current.fd.load(std::memory_order_acquire);
    if (fd >= 0 && still_ours(c.current, fd)) return fd;
    return new_socket(c, fd, false, to, how);
}

// The slot of path, claimed for it when it has none; nullptr when every
// slot holds another path.
connection *connection_for(const char *path) noexcept {
    std::size_t i = 0;
    // Slots are claimed in order and all given up together.
    for (; i < connection_slots && g_connections[i].claimed.load(std::memory_order_acquire); ++i) {
        if (std::strcmp(g_connections[i].path, path) == 0) return &g_connections[i];
    }
    connection *found = nullptr;
    pthread_mutex_lock(&g_socket_mutex);
    for (; i < connection_slots && found == nullptr; ++i) {
        connection &c = g_connections[i];
        if (!c.claimed.load(std::memory_order_relaxed)) {
            std::strncpy(c.path, path, sizeof c.path - 1);
            c.claimed.store(true, std::memory_order_release);
            found = &c;
        } else if (std::strcmp(c.path, path) == 0) {
            found = &c;  // claimed by another thread meanwhile
        }
    }
    pthread_mutex_unlock(&g_socket_mutex);
    return found;
}

// One send; while is_full_for_now, again until the bound, unless at_once:
// the send never blocks, and room is waited for with poll, so that the bound
// holds to the millisecond. timed_out: the bound was reached, or (at_once)
// the send would have waited.
ssize_t send_bounded(int fd, const msghdr &msg, bool at_once, bool &timed_out) noexcept {
    std::int64_t start = -1;
    for (;;) {
        const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0 || !is_full_for_now(errno)) return sent;
        if (errno == EINTR) continue;
        const std::int64_t now = monotonic_ns();
        if (start < 0) start = now;
        const std::int64_t left = wait_bound_ms * 1'000'000 - (now - start);
        if (at_once || left <= 0) {
            timed_out = true;
            return -1;
        }
        if (errno == ENOBUFS) {
            // No memory for now is not told by poll: a step of a millisecond.
            const timespec step{0, 1'000'000};
            ::nanosleep(&step, nullptr);
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>((left + 999'999) / 1'000'000)) < 0 && errno != EINTR)
            return -1;
    }
}

// The line of the record that says how many were dropped: in journald's
// protocol on its socket, else as syslog(3) sends. Its length; 0 when it
// does not fit. Under the backlog's lock.
std::size_t dropped_record(const connection &c, char *out, std::size_t size) noexcept {
    const socket_backlog &b = c.backlog;
    const bool journal = std::strcmp(c.path, journal_socket) == 0;
    char words[400];
    const int w =
        std::snprintf(words, sizeof words,
                      "%s*** %s: %llu records dropped from %.15s to %.15s, the backlog being full",
                      journal ? "write_to_journal" : "write_to_system_logger", c.path,
                      static_cast<unsigned long long>(b.dropped.load(std::memory_order_relaxed)),
                      b.first_drop, b.last_drop);
    if (w <= 0 || static_cast<std::size_t>(w) >= sizeof words) return 0;
    time_stamp();  // this thread's stamp now, for record_stamp
    char pid[24];
    char *const p = put_process_id(pid + sizeof pid - 1);
    pid[sizeof pid - 1] = '\0';
    // Warning, facility user.
    const int n = journal ? std::snprintf(out, size,
                                          "MESSAGE=%s\nPRIORITY=4\nSYSLOG_FACILITY=1\n"
                                          "SYSLOG_IDENTIFIER=%s\nSYSLOG_PID=%s\n",
                                          words, program_name(), p)
                          : std::snprintf(out, size, "<%d>%.15s %s[%s]: %s", 8 | 4, record_stamp(),
                                          program_name(), p, words);
    return n > 0 && static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : 0;
}

// A line that the backlog cannot take: counted, with its stamp, for the
// record that will say so. Under the backlog's lock.
void count_dropped(socket_backlog &b) noexcept {
    if (b.dropped.load(std::memory_order_relaxed) == 0)
        std::memcpy(b.first_drop, record_stamp(), 15);
    std::memcpy(b.last_drop, record_stamp(), 15);
    b.dropped.store(b.dropped.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// The line into c's backlog, after the record that says how many were
// dropped before it when some were (at most once per count_record_ns while
// it stays full). False when it does not fit (dropped, and counted). Under
// the backlog's lock.
bool hold(connection &c, const msghdr &msg) noexcept {
    socket_backlog &b = c.backlog;
    std::size_t n = 0;
    for (std::size_t i = 0; i < msg.msg_iovlen; ++i) n += msg.msg_iov[i].iov_len;
    const std::int64_t now = monotonic_ns();
    if (b.dropped.load(std::memory_order_relaxed) != 0 &&
        (b.counted_at == 0 || now - b.counted_at >= count_record_ns)) {
        char record[600];
        const std::size_t len = dropped_record(c, record, sizeof record);
        if (!b.fits(4 + len + n)) {
            count_dropped(b);
            return false;
        }
        const iovec part{record, len};
        b.add(&part, 1);
        b.dropped.store(0, std::memory_order_relaxed);
        b.counted_at = now;
    }
    if (!b.fits(n)) {
        count_dropped(b);
        return false;
    }
    b.add(msg.msg_iov, msg.msg_iovlen);
    return true;
}

enum class handed { all, full, gone };

// What c's backlog holds, oldest first, on fd, each without waiting, then the
// record of what was dropped after them, if any, and at most `most` records;
// a logger gone since the connect is looked up again once (when `to` is
// given). all: the backlog is empty; full: the receiver takes no more now
// (or `most` went); gone: no socket reaches it (errno says why). Under the
// backlog's lock, counted in c's users.
handed hand_over(connection &c, int &fd, const trusted_path *to, send_state &how,
                 std::uint32_t most) noexcept {
    socket_backlog &b = c.backlog;
    bool looked_up = false;
    for (std::uint32_t sent = 0;; ++sent) {
        if (sent == most) return handed::full;
        iovec parts[2];
        char record[600];
        msghdr msg{};
        msg.msg_iov = parts;
        if (b.held.load(std::memory_order_relaxed) != 0) {
            msg.msg_iovlen = b.oldest(parts);
        } else if (b.dropped.load(std::memory_order_relaxed) != 0) {
            parts[0] = {record, dropped_record(c, record, sizeof record)};
            msg.msg_iovlen = 1;
        } else {
            return handed::all;
        }
        if (::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
            if (b.held.load(std::memory_order_relaxed) != 0) {
                b.drop_oldest();
            } else {
                b.dropped.store(0, std::memory_order_relaxed);
                b.counted_at = monotonic_ns();
            }
            continue;
        }
        if (errno == EINTR) continue;
        // A count record left waits for the next line, which holds it.
        if (is_full_for_now(errno)) return handed::full;
        if (is_logger_gone(errno)) {
            if (to == nullptr || looked_up) return handed::gone;
            looked_up = true;
            fd = new_socket(c, fd, true, *to, how);
            if (fd < 0) return handed::gone;
            continue;
        }
        // The socket refuses the record itself (one larger than it takes):
        // lost, and counted with the dropped.
        if (b.held.load(std::memory_order_relaxed) != 0) {
            count_dropped(b);
            b.drop_oldest();
        } else {
            b.dropped.store(0, std::memory_order_relaxed);
        }
    }
}

// A line to a destination with records held: they go first, without
// waiting; the line then goes too when they all went and the socket takes
// it at once, else it is held behind them. A memory file, which the backlog
// cannot hold, is not sent past them.
ssize_t send_behind(connection &c, const trusted_path &to, const msghdr &msg,
                    send_state &how) noexcept {
    const bool holdable = msg.msg_control == nullptr;
    if (holdable) c.backlog.reserve();
    pthread_mutex_lock(&c.backlog.lock);
    const unsigned parity = enter(c);
    ssize_t sent = -1;
    int fd = socket_of(c, to, how);
    const handed h = fd >= 0 ? hand_over(c, fd, &to, how, records_per_call) : handed::gone;
    bool would_wait = h == handed::full;
    if (h == handed::all) sent = send_bounded(fd, msg, true, would_wait);
    if (sent < 0) {
        how.error = errno;
        if (would_wait && holdable) {
            if (hold(c, msg)) {
                how.held = true;
                sent = 0;
            } else {
                how.dropped = true;
            }
        }
    }
    {
        const errno_kept kept;  // the send's
        leave(c, parity);
        pthread_mutex_unlock(&c.backlog.lock);
    }
    return sent;
}

// A line that waited out the bound, held (or dropped when the backlog is full).
ssize_t hold_after_the_wait(connection &c, const msghdr &msg, send_state &how) noexcept {
    if (msg.msg_control != nullptr || !c.backlog.reserve()) {
        how.error = EAGAIN;
        return -1;
    }
    pthread_mutex_lock(&c.backlog.lock);
    if (hold(c, msg)) how.held = true;
    else how.dropped = true;
    pthread_mutex_unlock(&c.backlog.lock);
    return how.held ? 0 : -1;
}

// The record on c's socket; a receiver gone since the connect (or not
// there at it) is looked up again once, so that a restarted logger is found.
// A slot's line that waited out the bound is held (may_hold), a line alone's
// is not.
ssize_t send_on(connection &c, const trusted_path &to, const msghdr &msg, send_state &how,
                bool may_hold) noexcept {
    // Records held: this line goes behind them. Two loads while none are.
    if (c.backlog.held.load(std::memory_order_relaxed) != 0 ||
        c.backlog.dropped.load(std::memory_order_relaxed) != 0) {
        return send_behind(c, to, msg, how);
    }
    const unsigned parity = enter(c);
    bool timed_out = false;
    ssize_t sent = -1;
    if (const int fd = socket_of(c, to, how); fd >= 0) {
        sent = send_bounded(fd, msg, false, timed_out);
        if (sent < 0 && is_logger_gone(errno)) {
            if (const int again = new_socket(c, fd, true, to, how); again >= 0)
                sent = send_bounded(again, msg, false, timed_out);
        }
    }
    if (sent < 0) how.error = errno;
    {
        const errno_kept kept;  // the send's
        leave(c, parity);
    }
    if (sent < 0 && timed_out && may_hold) sent = hold_after_the_wait(c, msg, how);
    return sent;
}

// What c holds, handed over by the final release or the process's exit:
// waiting for room at most the bound at a time, and hand_over_all_ns in all,
// with the backlog's lock let go while it waits; what is left then is lost.
// At exit the lock is only tried: the thread that exits may be a signal
// handler's, which interrupted its own call while it held it. Counted in
// c's users.
void hand_over_before_the_end(connection &c, bool at_exit) noexcept {
    socket_backlog &b = c.backlog;
    if (b.held.load(std::memory_order_relaxed) == 0 &&
        b.dropped.load(std::memory_order_relaxed) == 0)
        return;
    const errno_kept kept;
    const unsigned parity = enter(c);
    int fd = c.current.fd.load(std::memory_order_acquire);
    if (fd >= 0 && still_ours(c.current, fd)) {
        const std::int64_t start = monotonic_ns();
        std::int64_t progress = start;
        std::uint32_t left = UINT32_MAX;
        send_state how;
        for (;;) {
            if (at_exit ? pthread_mutex_trylock(&b.lock) != 0 : pthread_mutex_lock(&b.lock) != 0)
                break;
            const handed h = hand_over(c, fd, nullptr, how, UINT32_MAX);
            const std::uint32_t now_held = b.held.load(std::memory_order_relaxed);
            pthread_mutex_unlock(&b.lock);
            if (h != handed::full) break;
            const std::int64_t now = monotonic_ns();
            if (now_held < left) {
                left = now_held;
                progress = now;
            }
            if (now - progress >= wait_bound_ms * 1'000'000 || now - start >= hand_over_all_ns)
                break;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(wait_step_ms));
        }
    }
    leave(c, parity);
}

// At the process's exit (exit(3), or the end of main), what every
// destination holds, unless the final release is at work.
__attribute__((destructor)) void hand_over_at_exit() {
    if ((g_senders.fetch_add(1) & closing) == 0) {
        for (connection &c : g_connections) {
            if (!c.claimed.load(std::memory_order_acquire)) break;
            hand_over_before_the_end(c, true);
        }
    }
    g_senders.fetch_sub(1);
}

}  // namespace

ssize_t send_datagram(const trusted_path &to, const msghdr &msg, send_state &how) noexcept {
    ssize_t sent = -1;
    if ((g_senders.fetch_add(1) & closing) == 0) {
        if (connection *c = connection_for(to.path)) {
            sent = send_on(*c, to, msg, how, true);
        } else {
            connection alone;
            sent = send_on(alone, to, msg, how, false);
            close_held(alone.current);
            close_held(alone.retired);
        }
    }
    g_senders.fetch_sub(1);
    return sent;
}

void connect_at_load(const trusted_path &to) noexcept {
    const errno_kept kept;
    if ((g_senders.fetch_add(1) & closing) == 0) {
        if (connection *c = connection_for(to.path)) {
            const unsigned parity = enter(*c);
            send_state how;
            socket_of(*c, to, how);
            leave(*c, parity);
        }
    }
    g_senders.fetch_sub(1);
}

pid_t process_id() noexcept {
    pid_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = ::getpid();
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

bool close_sockets() noexcept {
    // The sends that came before the flag end within the bound; those after
    // it send nothing.
    g_senders.fetch_or(closing);
    const std::int64_t start = monotonic_ns();
    while ((g_senders.load() & ~closing) != 0) {
        if (monotonic_ns() - start > sender_wait_ms * 1'000'000) {
            g_senders.fetch_and(~closing);
            return false;
        }
        sched_yield();
    }
    // No sender is left to claim a slot, and fork, which the writers' lock
    // held here excludes, cannot come between: the slots are this thread's.
    for (connection &c : g_connections) {
        if (!c.claimed.load(std::memory_order_relaxed)) break;
        hand_over_before_the_end(c, false);
        close_held(c.current);
        close_held(c.retired);
        c.backlog.release();
        c.claimed.store(false, std::memory_order_relaxed);
    }
    g_senders.fetch_and(~closing);
    return true;
}

}  // namespace kestav
