// The system logger destination: one unconnected datagram socket for the
// process and one sendmsg per line naming the path, so that a restarted
// logger is found again without any reconnecting, and one socket serves
// every socket destination.
#include "system_logger_sink.h"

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
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestav {

namespace {

// A system logger listens here, or will: journald's and rsyslog's paths.
constexpr const char *system_logger_paths[] = {
    "/dev/log",
    "/run/systemd/journal/dev-log",
    "/run/systemd/journal/syslog",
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

// -1 until the first line. The final release waits for the sends that took
// the socket before it closes it.
std::atomic<int> g_socket{-1};
std::atomic<int> g_senders{0};
// 0 until the first line of the process, and again in a forked child.
std::atomic<pid_t> g_pid{0};
// Held while the socket is made and published, and by fork: the kernel
// copies the descriptors before the memory, so a socket made by another
// thread during a fork could be published to a child that lacks it.
pthread_mutex_t g_socket_mutex = PTHREAD_MUTEX_INITIALIZER;

void before_fork() { pthread_mutex_lock(&g_socket_mutex); }

void after_fork_in_parent() { pthread_mutex_unlock(&g_socket_mutex); }

// Only the forking thread goes on in the child, and it took the lock: no
// send is under way there. The socket is whole and serves the child as it
// is; its records carry the child's pid.
void after_fork_in_child() {
    pthread_mutex_unlock(&g_socket_mutex);
    g_senders.store(0, std::memory_order_relaxed);
    g_pid.store(0, std::memory_order_relaxed);
}

// At load time, before the host registers any handler of its own: this
// prepare handler then runs after the host's (which may log) and this child
// handler before the host's.
__attribute__((constructor)) void register_fork_handlers() {
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

// The socket's identity, recorded when it is made: the host may close its
// number and open something else there (a daemon closing every descriptor).
std::atomic<dev_t> g_socket_dev{0};
std::atomic<ino_t> g_socket_ino{0};

// One fstat: the number still holds the socket this library made.
bool still_ours(int fd) noexcept {
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_ino == g_socket_ino.load(std::memory_order_relaxed) &&
           st.st_dev == g_socket_dev.load(std::memory_order_relaxed);
}

// The process's socket, made again when its number is no longer ours; the
// number is then left alone, whatever it holds now. Sequentially consistent,
// with the senders' count before it: the pair of close_system_logger.
int process_socket() noexcept {
    int fd = g_socket.load();
    if (fd >= 0 && still_ours(fd)) return fd;
    pthread_mutex_lock(&g_socket_mutex);
    // Another thread may have made it, or made it again.
    if (const int now = g_socket.load(std::memory_order_relaxed); now != fd && now >= 0) {
        fd = now;
    } else {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct stat st;
        if (fd >= 0 && ::fstat(fd, &st) != 0) {
            ::close(fd);
            fd = -1;
        }
        if (fd >= 0) {
            const timeval step{0, wait_step_ms * 1000};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &step, sizeof step);
            g_socket_dev.store(st.st_dev, std::memory_order_relaxed);
            g_socket_ino.store(st.st_ino, std::memory_order_relaxed);
            g_socket.store(fd);
        }
    }
    pthread_mutex_unlock(&g_socket_mutex);
    return fd;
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

long ms_since(const timespec &since) noexcept {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// One sendmsg; on a full queue (a time-out step), an interruption or no
// buffer, again until the bound. Any other failure ends it at once.
ssize_t send_whole(const msghdr &msg) noexcept {
    g_senders.fetch_add(1);
    ssize_t sent = -1;
    if (const int fd = process_socket(); fd >= 0) {
        timespec start{};
        for (bool waited = false;;) {
            sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
            if (sent >= 0 ||
                (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOBUFS)) {
                break;
            }
            // The first failed step has already waited up to wait_step_ms.
            if (!waited) {
                ::clock_gettime(CLOCK_MONOTONIC, &start);
                waited = true;
            } else if (ms_since(start) + wait_step_ms >= wait_bound_ms) {
                break;
            }
        }
    }
    g_senders.fetch_sub(1);
    return sent;
}

// "<PRI>Mmm dd hh:mm:ss name[pid]: " and the body, as one datagram.
std::int32_t send_record(const char *path, std::uint32_t level, const char *stamp, const char *body,
                         std::size_t body_len) noexcept {
    sockaddr_un to{};
    socklen_t to_len = 0;
    if (!address_of(path, to, to_len)) return -1;
    const int pri = facility_user | (level < std::size(severity_of_level) ? severity_of_level[level]
                                                                          : severity_notice);
    char head[24] = {'<', static_cast<char>('0' + pri / 10), static_cast<char>('0' + pri % 10),
                     '>'};
    std::memcpy(head + 4, stamp, 15);
    head[19] = ' ';
    const std::string_view name = program_invocation_short_name;
    // "[1234]: ", written backwards from its end.
    char tail[24];
    char *t = std::end(tail);
    for (const char c : {' ', ':', ']'}) *--t = c;
    auto pid = static_cast<unsigned long>(process_id());
    do {
        *--t = static_cast<char>('0' + pid % 10);
        pid /= 10;
    } while (pid != 0);
    *--t = '[';
    iovec parts[] = {
        {head, 20},
        {const_cast<char *>(name.data()), name.size()},
        {t, static_cast<std::size_t>(std::end(tail) - t)},
        {const_cast<char *>(body), body_len},
    };
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = to_len;
    msg.msg_iov = parts;
    msg.msg_iovlen = std::size(parts);
    const int saved_errno = errno;
    const ssize_t sent = send_whole(msg);
    errno = saved_errno;
    return sent > 0 ? static_cast<std::int32_t>(sent) : -1;
}

}  // namespace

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
    const auto write = [&m](const char *path) {
        return write_line(line_sink{nullptr, -1, send_record, path}, m);
    };
    if (to.trust.how == path_trust::check::none) return write(to.path);
    // A socket in a sticky directory others may write to: the one the rule
    // lets the line follow, held open (O_PATH) and named through /proc, so
    // that nothing another user puts there between the look and the send is
    // used. Three system calls more.
    const int saved_errno = errno;
    const int fd = open_trusted(to.path, to.trust, O_PATH | O_CLOEXEC, 0);
    if (fd < 0) {
        // What another user planted is not written to; a socket gone fails the line.
        const std::int32_t result = errno == EACCES ? 0 : -1;
        errno = saved_errno;
        return result;
    }
    char held[32];
    std::snprintf(held, sizeof held, "/proc/self/fd/%d", fd);
    const std::int32_t result = write(held);
    ::close(fd);
    errno = saved_errno;
    return result;
}

bool system_logger_listens(const char *path) noexcept {
    // As the writer reaches it: through what the path trust rule lets it follow.
    const path_trust trust = judge_path(path);
    int held = -1;
    char through[32];
    if (trust.how != path_trust::check::none) {
        held = open_trusted(path, trust, O_PATH | O_CLOEXEC, 0);
        if (held < 0) return false;
        std::snprintf(through, sizeof through, "/proc/self/fd/%d", held);
        path = through;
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
    const int fd = g_socket.exchange(-1);
    if (fd < 0) return;
    // A send that took the socket before the exchange ends within the bound.
    // One that comes after it makes a new socket, which the next final
    // release closes.
    while (g_senders.load() != 0) sched_yield();
    // A number the host closed and reused is the host's.
    if (still_ours(fd)) ::close(fd);
}

}  // namespace kestav
