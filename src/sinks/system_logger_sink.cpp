// The system logger destination: a datagram socket per destination path,
// connected once, and one send per line that names no path, so the kernel
// looks none up; a logger gone since the connect is looked up again.
#include "sinks/system_logger_sink.h"

#include "core/errno_kept.h"
#include "kestav.h"
#include "trust/open_failure.h"
#include "sinks/write_parts.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <pthread.h>
#include <sched.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestav {

namespace {

// A system logger listens here, or will: journald's and rsyslog's paths.
constexpr const char journal_socket[] = "/run/systemd/journal/socket";
constexpr const char *system_logger_paths[] = {
    "/dev/log", "/run/systemd/journal/dev-log", "/run/systemd/journal/syslog",
    journal_socket,  // journald's own protocol
};

// Facility user, and each level's severity: DEBUG debug, INFO info, ERROR
// err, CRIT crit; a level without a name is a notice.
constexpr int facility_user = 1 << 3;
constexpr int severity_notice = 5;
constexpr int severity_of_level[] = {severity_notice, 7, 6, 3, 2};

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
// priority runs first), so that its prepare runs after that one has flushed
// the standard streams: a thread may hold a stream's lock while its call
// waits for the sockets' lock (rule 1 in state.h).
__attribute__((constructor(101))) void register_fork_handlers() {
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

pid_t process_id() noexcept {
    pid_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = ::getpid();
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

bool is_system_logger_path(const char *path) noexcept {
    for (const char *p : system_logger_paths)
        if (std::strcmp(p, path) == 0) return true;
    return false;
}

bool address_of(const char *path, sockaddr_un &to, socklen_t &len) noexcept {
    const std::size_t n = std::strlen(path);
    if (n >= sizeof to.sun_path) return false;
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path, path, n + 1);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
    return true;
}

// connect(2) of fd to the destination's path. A socket in a sticky directory
// others may write to: the one the path trust rule lets the line follow,
// held open (O_PATH) and named through /proc for the connect only, so that
// nothing another user puts there between the look and the connect is used.
// -1 with errno; EACCES for what another user planted, and *why (when
// given) says which rule refused it.
int connect_to(int fd, const trusted_path &to, refusal *why = nullptr) noexcept {
    int held = -1;
    held_path through;
    const char *path = to.path;
    if (to.trust.how != path_trust::check::none) {
        held = open_trusted(to.path, to.trust, O_PATH | O_CLOEXEC, 0, why);
        if (held < 0) return -1;
        path = through.of(held);
    }
    sockaddr_un addr{};
    socklen_t len = 0;
    int result = -1;
    if (!address_of(path, addr, len)) {
        errno = ENAMETOOLONG;
    } else {
        result = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), len);
        // Another user's socket that the rule let through stays refused.
        if (result != 0 && errno == EACCES) errno = EPERM;
    }
    if (held >= 0) {
        const errno_kept kept;  // connect's
        ::close(held);
    }
    return result;
}

enum class sent_how { sent, failed, refused };
// How a send went, and for a refused one the rule that refused it.
struct send_state {
    sent_how how = sent_how::sent;
    refusal why = refusal::none;
};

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
    if (!cookie_of(fd, cookie) || connect_to(fd, to, &how.why) != 0) {
        if (errno == EACCES) how.how = sent_how::refused;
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

// One send; on a full queue (a time-out step), an interruption or no buffer,
// again until the bound, unless at_once. timed_out: the bound was reached.
ssize_t send_bounded(int fd, const msghdr &msg, bool at_once, bool &timed_out) noexcept {
    timespec start{};
    for (bool waited = false;;) {
        const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (at_once ? MSG_DONTWAIT : 0));
        if (sent >= 0 ||
            (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOBUFS)) {
            return sent;
        }
        if (at_once && errno != EINTR) return -1;
        // The first failed step has already waited up to wait_step_ms.
        if (!waited) {
            ::clock_gettime(CLOCK_MONOTONIC, &start);
            waited = true;
        } else {
            timespec now;
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const long ms = (now.tv_sec - start.tv_sec) * 1000 +
                            (now.tv_nsec - start.tv_nsec) / 1000000;
            if (ms + wait_step_ms >= wait_bound_ms) {
                timed_out = true;
                return -1;
            }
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
        if (sent < 0 && (errno == ECONNREFUSED || errno == ENOTCONN || errno == ENOENT)) {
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

// The record to its destination, unless the final release is closing the
// sockets.
ssize_t send_whole(const trusted_path &to, const msghdr &msg, send_state &how) noexcept {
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

// What a record sender is handed: the destination and the call.
struct record_target {
    const trusted_path &to;
    const message &m;
    mutable refusal why = refusal::none;  // set through the writer's const pointer
};

int severity_of(std::uint32_t level) noexcept {
    return level < std::size(severity_of_level) ? severity_of_level[level] : severity_notice;
}

// The pid as decimal digits, ending at end; returns where they begin.
char *put_pid(char *end) noexcept {
    auto pid = static_cast<unsigned long>(process_id());
    do {
        *--end = static_cast<char>('0' + pid % 10);
        pid /= 10;
    } while (pid != 0);
    return end;
}

// The record's result: its length, 0 for a socket another user planted (the
// rule that refused it kept in `target`), -1.
std::int32_t sent_result(ssize_t sent, std::size_t length, const send_state &how,
                         const record_target &target) noexcept {
    if (how.how == sent_how::refused) {
        target.why = how.why;
        return 0;
    }
    return sent >= 0 ? static_cast<std::int32_t>(length) : -1;
}

// "<PRI>Mmm dd hh:mm:ss name[pid]: " and the body, as one datagram.
std::int32_t send_syslog_record(const record_target &target, std::uint32_t level, const char *stamp,
                                const char *body, std::size_t body_len) noexcept {
    const int pri = facility_user | severity_of(level);
    char head[24] = {'<', static_cast<char>('0' + pri / 10), static_cast<char>('0' + pri % 10),
                     '>'};
    std::memcpy(head + 4, stamp, 15);
    head[19] = ' ';
    const std::string_view name = program_invocation_short_name;
    // "[1234]: ", written backwards from its end.
    char tail[24];
    char *t = std::end(tail);
    for (const char c : {' ', ':', ']'}) *--t = c;
    t = put_pid(t);
    *--t = '[';
    iovec parts[] = {
        {head, 20},
        {const_cast<char *>(name.data()), name.size()},
        {t, static_cast<std::size_t>(std::end(tail) - t)},
        {const_cast<char *>(body), body_len},
    };
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = std::size(parts);
    send_state how;
    const ssize_t sent = send_whole(target.to, msg, how);
    return sent_result(sent, sent > 0 ? static_cast<std::size_t>(sent) : 0, how, target);
}

// The pieces of a journal entry, in order, gathered for one datagram, or
// written to a memory file (memfd >= 0) whenever the gathering is full.
class entry_pieces {
public:
    explicit entry_pieces(int memfd) noexcept : memfd_(memfd) {}

    // False when they do not fit in one datagram, or the memory file failed.
    bool put(const void *p, std::size_t n) noexcept {
        if (n == 0) return true;
        if (count_ == std::size(parts_) && !flush()) return false;
        parts_[count_++] = {const_cast<void *>(p), n};
        length_ += n;
        return true;
    }
    // The pieces so far into the memory file.
    bool flush() noexcept {
        if (memfd_ < 0) return false;
        std::size_t whole = 0;
        for (std::size_t i = 0; i < count_; ++i) whole += parts_[i].iov_len;
        if (write_parts(memfd_, parts_, static_cast<int>(count_)) != whole) return false;
        count_ = 0;
        return true;
    }
    iovec *parts() noexcept { return parts_; }
    std::size_t count() const noexcept { return count_; }
    std::size_t length() const noexcept { return length_; }

private:
    iovec parts_[64];
    std::size_t count_ = 0;
    std::size_t length_ = 0;
    int memfd_;
};

// The numbers and lengths an entry's pieces point to, alive until it is sent.
struct entry_texts {
    char priority[12];
    char pid[24];
    char line[16];
    unsigned char lengths[5][8];
    unsigned used = 0;
};

// A field: "KEY=value\n", or, for a value that holds a newline, "KEY\n", its
// length as 64-bit little endian and the value: the protocol's two forms.
bool put_field(entry_pieces &out, entry_texts &texts, std::string_view key, const char *value,
               std::size_t len) noexcept {
    if (std::memchr(value, '\n', len) == nullptr) {
        return out.put(key.data(), key.size()) && out.put("=", 1) && out.put(value, len) &&
               out.put("\n", 1);
    }
    unsigned char *n = texts.lengths[texts.used++];
    for (int i = 0; i < 8; ++i) n[i] = static_cast<unsigned char>(std::uint64_t{len} >> (8 * i));
    return out.put(key.data(), key.size()) && out.put("\n", 1) && out.put(n, 8) &&
           out.put(value, len) && out.put("\n", 1);
}

// MESSAGE: the body with each newline as the caller wrote it, without the
// tab the line writer put after it.
bool put_message(entry_pieces &out, entry_texts &texts, const char *body,
                 std::size_t len) noexcept {
    std::size_t folds = 0;
    for (std::size_t i = 0; i + 1 < len; ++i) folds += body[i] == '\n' && body[i + 1] == '\t';
    if (folds == 0) return put_field(out, texts, "MESSAGE", body, len);
    unsigned char *n = texts.lengths[texts.used++];
    const std::uint64_t plain = len - folds;
    for (int i = 0; i < 8; ++i) n[i] = static_cast<unsigned char>(plain >> (8 * i));
    if (!out.put("MESSAGE\n", 8) || !out.put(n, 8)) return false;
    std::size_t from = 0;
    for (std::size_t i = 0; i + 1 < len; ++i) {
        if (body[i] == '\n' && body[i + 1] == '\t') {
            if (!out.put(body + from, i + 1 - from)) return false;
            from = i + 2;
            ++i;
        }
    }
    return out.put(body + from, len - from) && out.put("\n", 1);
}

bool put_entry(entry_pieces &out, entry_texts &texts, const message &m, const char *body,
               std::size_t body_len) noexcept {
    texts.used = 0;
    const int priority = std::snprintf(texts.priority, sizeof texts.priority, "%d",
                                       severity_of(m.level));
    char *const pid = put_pid(std::end(texts.pid));
    const int line = std::snprintf(texts.line, sizeof texts.line, "%d", static_cast<int>(m.line));
    const std::string_view name = program_invocation_short_name;
    return put_message(out, texts, body, body_len) &&
           put_field(out, texts, "PRIORITY", texts.priority, static_cast<std::size_t>(priority)) &&
           put_field(out, texts, "SYSLOG_IDENTIFIER", name.data(), name.size()) &&
           put_field(out, texts, "SYSLOG_PID", pid,
                     static_cast<std::size_t>(std::end(texts.pid) - pid)) &&
           (m.file == nullptr || put_field(out, texts, "CODE_FILE", m.file, std::strlen(m.file))) &&
           put_field(out, texts, "CODE_LINE", texts.line, static_cast<std::size_t>(line)) &&
           put_field(out, texts, "KESTAV_MODULE", m.module, std::strlen(m.module)) &&
           (m.submodule == nullptr ||
            put_field(out, texts, "KESTAV_SUBMODULE", m.submodule, std::strlen(m.submodule)));
}

// A journal entry in journald's own protocol: one datagram, or, when it is
// too large for one, a sealed memory file passed over the socket. Written
// here rather than through libsystemd's sender, which keeps a descriptor it
// never checks (a number the host reused would get the entry) and allocates
// for every entry.
std::int32_t send_journal_entry(const record_target &target, const char *body,
                                std::size_t body_len) noexcept {
    const trusted_path &to = target.to;
    const message &m = target.m;
    entry_texts texts;
    send_state how;
    {
        entry_pieces datagram(-1);
        if (put_entry(datagram, texts, m, body, body_len)) {
            msghdr msg{};
            msg.msg_iov = datagram.parts();
            msg.msg_iovlen = datagram.count();
            const ssize_t sent = send_whole(to, msg, how);
            if (sent >= 0 || errno != EMSGSIZE)
                return sent_result(sent, datagram.length(), how, target);
        }
    }
    const int memfd = ::memfd_create("kestav-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memfd < 0) return -1;
    entry_pieces file(memfd);
    ssize_t sent = -1;
    if (put_entry(file, texts, m, body, body_len) && file.flush() &&
        ::fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) ==
            0) {
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &memfd, sizeof(int));
        sent = send_whole(to, msg, how);
    }
    ::close(memfd);
    return sent_result(sent, file.length(), how, target);
}

// `to` is the destination's record_target: journald's own socket gets its
// protocol, every other the form syslog(3) sends.
std::int32_t send_record(const void *to, std::uint32_t level, const char *stamp, const char *body,
                         std::size_t body_len) noexcept {
    const record_target &t = *static_cast<const record_target *>(to);
    const errno_kept kept;
    return std::strcmp(t.to.path, journal_socket) == 0
               ? send_journal_entry(t, body, body_len)
               : send_syslog_record(t, level, stamp, body, body_len);
}

}  // namespace

bool names_socket_explicitly(const char *outputto) noexcept {
    return std::strncmp(outputto, socket_prefix, socket_prefix_length) == 0;
}

std::int32_t write_to_named_socket(const trusted_path &to, bool passes, const message &m) noexcept {
    return write_to_system_logger(trusted_path{to.path + socket_prefix_length, to.trust}, passes,
                                  m);
}

bool named_socket_listens(const char *outputto) noexcept {
    return system_logger_listens(outputto + socket_prefix_length);
}

bool names_system_logger(const char *outputto) noexcept {
    if (is_system_logger_path(outputto)) return true;
    sockaddr_un to{};
    socklen_t len = 0;
    struct stat st;
    return address_of(outputto, to, len) && ::stat(outputto, &st) == 0 && S_ISSOCK(st.st_mode);
}

std::int32_t write_to_system_logger(const trusted_path &to, bool passes,
                                    const message &m) noexcept {
    if (!passes) return 0;
    const record_target target{to, m};
    const std::int32_t result = write_line(line_sink{nullptr, -1, send_record, &target}, m);
    // What another user planted is not written to, and said once.
    if (target.why != refusal::none) {
        say_open_failure("write_to_system_logger", m, to.path, target.why, 0);
    }
    return result;
}

bool system_logger_listens(const char *path) noexcept {
    // As the writer reaches it: through what the path trust rule lets it follow.
    const path_trust trust = judge_path(path);
    int held = -1;
    held_path through;
    if (trust.how != path_trust::check::none) {
        held = open_trusted(path, trust, O_PATH | O_CLOEXEC, 0);
        if (held < 0) return false;
        path = through.of(held);
    }
    sockaddr_un to{};
    socklen_t len = 0;
    bool listens = false;
    if (address_of(path, to, len)) {
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        listens = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&to), len) == 0;
        if (fd >= 0) ::close(fd);
    }
    if (held >= 0) ::close(held);
    return listens;
}

void close_system_logger() noexcept {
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
