// The system logger's sockets: a datagram socket per destination path,
// connected once, and one send per line that names no path, so the kernel
// looks none up; a logger gone since the connect is looked up again.
#include "sinks/socket_cache.h"

#include "core/errno_kept.h"
#include "kestav.h"
#include "sinks/socket_connect.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestav {

namespace {

// A full queue is waited for in steps of the socket's send time-out, up to
// the bound; a signal that cuts a step short does not start the bound again.
constexpr long wait_step_ms = 10;
constexpr long wait_bound_ms = 50;
// Once a send has waited out the bound, the receiver has stopped reading:
// lines to it fail at once, and one line a second tries, without waiting,
// whether there is room again.
constexpr std::int64_t stalled_retry_ns = 1'000'000'000;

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
    // When the receiver was found stalled: the time of the next attempt; 0
    // while it reads.
    std::atomic<std::int64_t> retry_at{0};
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

// The errors of a send to a logger gone since the connect (or not there at it).
bool is_logger_gone(int err) noexcept {
    return err == ECONNREFUSED || err == ENOTCONN || err == ENOENT;
}

// The send's count on c: in users[the epoch's parity], taken again when the
// epoch turned meanwhile, so that a send counted under the old parity never
// reads the socket published after it.
unsigned enter(connection &c) noexcept {
    for (;;) {
        const std::uint32_t e = c.epoch.load();
        c.users[e & 1].fetch_add(1);
        if (c.epoch.load() == e) return e & 1;
        c.users[e & 1].fetch_sub(1);
    }
}

// The last send of an old parity closes the socket retired under it.
void leave(connection &c, unsigned parity) noexcept {
    if (c.users[parity].fetch_sub(1) == 1 && (c.epoch.load() & 1) != parity) {
        if (c.retired.fd.load() >= 0) close_held(c.retired);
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
    const timeval step{0, wait_step_ms * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &step, sizeof step);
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

// One send; while is_full_for_now, again until the bound, unless at_once.
// timed_out: the bound was reached.
ssize_t send_bounded(int fd, const msghdr &msg, bool at_once, bool &timed_out) noexcept {
    std::int64_t start = -1;
    for (;;) {
        const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (at_once ? MSG_DONTWAIT : 0));
        if (sent >= 0 || !is_full_for_now(errno)) return sent;
        if (at_once && errno != EINTR) return -1;
        // The first failed step has already waited up to wait_step_ms.
        if (start < 0) {
            start = monotonic_ns();
        } else if ((monotonic_ns() - start) / 1'000'000 + wait_step_ms >= wait_bound_ms) {
            timed_out = true;
            return -1;
        }
    }
}

// The record on c's socket; a receiver gone since the connect (or not
// there at it) is looked up again once, so that a restarted logger is found.
ssize_t send_on(connection &c, const trusted_path &to, const msghdr &msg,
                send_state &how) noexcept {
    // A stalled receiver: only the line that takes the next attempt tries,
    // and without waiting; every other fails at once.
    bool at_once = false;
    if (std::int64_t retry = c.retry_at.load(std::memory_order_relaxed); retry != 0) {
        const std::int64_t now = monotonic_ns();
        if (now < retry || !c.retry_at.compare_exchange_strong(retry, now + stalled_retry_ns,
                                                               std::memory_order_relaxed)) {
            return -1;
        }
        at_once = true;
    }
    const unsigned parity = enter(c);
    bool timed_out = false;
    ssize_t sent = -1;
    if (const int fd = socket_of(c, to, how); fd >= 0) {
        sent = send_bounded(fd, msg, at_once, timed_out);
        if (sent < 0 && is_logger_gone(errno)) {
            if (const int again = new_socket(c, fd, true, to, how); again >= 0)
                sent = send_bounded(again, msg, at_once, timed_out);
        }
    }
    {
        const errno_kept kept;  // the send's
        leave(c, parity);
    }
    if (sent >= 0) {
        if (at_once) c.retry_at.store(0, std::memory_order_relaxed);
    } else if (timed_out) {
        c.retry_at.store(monotonic_ns() + stalled_retry_ns, std::memory_order_relaxed);
    }
    return sent;
}

}  // namespace

ssize_t send_datagram(const trusted_path &to, const msghdr &msg, send_state &how) noexcept {
    ssize_t sent = -1;
    if ((g_senders.fetch_add(1) & closing) == 0) {
        if (connection *c = connection_for(to.path)) {
            sent = send_on(*c, to, msg, how);
        } else {
            connection alone;
            sent = send_on(alone, to, msg, how);
            close_held(alone.current);
            close_held(alone.retired);
        }
    }
    g_senders.fetch_sub(1);
    return sent;
}

pid_t process_id() noexcept {
    pid_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = ::getpid();
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

void close_sockets() noexcept {
    // The sends that came before the flag end within the bound; those after
    // it send nothing.
    g_senders.fetch_or(closing);
    while ((g_senders.load() & ~closing) != 0) sched_yield();
    // No sender is left to claim a slot, and fork, which the writers' lock
    // held here excludes, cannot come between: the slots are this thread's.
    for (connection &c : g_connections) {
        if (!c.claimed.load(std::memory_order_relaxed)) break;
        close_held(c.current);
        close_held(c.retired);
        c.retry_at.store(0, std::memory_order_relaxed);
        c.claimed.store(false, std::memory_order_relaxed);
    }
    g_senders.fetch_and(~closing);
}

}  // namespace kestav
