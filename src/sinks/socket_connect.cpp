// Connecting a datagram socket to a destination's path, by the path's trust.
#include "sinks/socket_connect.h"

#include "core/errno_kept.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestav {

namespace {

bool address_of(const char *path, sockaddr_un &to, socklen_t &len) noexcept {
    const std::size_t n = std::strlen(path);
    if (n >= sizeof to.sun_path) return false;
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path, path, n + 1);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
    return true;
}

}  // namespace

int connect_socket(int fd, const trusted_path &to, refusal *why) noexcept {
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

bool fits_socket_address(const char *path) noexcept {
    return std::strlen(path) < sizeof(sockaddr_un::sun_path);
}

bool socket_listens(const char *path) noexcept {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // As the writers reach it: through what the path trust rule lets them follow.
    const bool listens = connect_socket(fd, trusted_path{path, judge_path(path)}) == 0;
    ::close(fd);
    return listens;
}

}  // namespace kestav
