// Whether the configuration file is trusted, and opening it.
#include "config_trust.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestav {

namespace {

bool trusted_owner(uid_t uid) noexcept { return uid == ::geteuid() || uid == 0; }

enum class link_walk { trusted, foreign_link, failed };

// Follows the symbolic links from path to the file they lead to, as open
// does for the last component, and stops at the first link owned by neither
// the effective user nor root: /tmp is writable by everyone, and a planted
// link would choose the file. On success `last` is the status of that file;
// on failure errno says why, as open would.
link_walk walk_links(const char *path, struct stat &last) noexcept {
    constexpr int max_links = 40;  // the kernel's limit
    char at[PATH_MAX];
    char target[PATH_MAX];
    if (std::strlen(path) >= sizeof at) {
        errno = ENAMETOOLONG;
        return link_walk::failed;
    }
    std::strcpy(at, path);
    for (int links = 0;; ++links) {
        // The link itself, held open: its owner and its target are read from
        // the same inode, whatever is renamed over the path meanwhile.
        const int fd = ::open(at, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return link_walk::failed;
        ssize_t n = 0;
        link_walk outcome = link_walk::trusted;
        if (::fstat(fd, &last) != 0) {
            outcome = link_walk::failed;
        } else if (S_ISLNK(last.st_mode)) {
            if (!trusted_owner(last.st_uid)) {
                outcome = link_walk::foreign_link;
            } else if (links == max_links) {
                errno = ELOOP;
                outcome = link_walk::failed;
            } else if ((n = ::readlinkat(fd, "", target, sizeof target)) < 0) {
                outcome = link_walk::failed;
            }
        }
        const int err = errno;
        ::close(fd);
        errno = err;
        if (outcome != link_walk::trusted || !S_ISLNK(last.st_mode)) return outcome;
        if (static_cast<std::size_t>(n) == sizeof target) {
            errno = ENAMETOOLONG;
            return link_walk::failed;
        }
        target[n] = '\0';
        // A relative target is resolved against the directory of its link.
        const char *slash = std::strrchr(at, '/');
        const std::size_t dir_len = target[0] == '/' || slash == nullptr
                                        ? 0
                                        : static_cast<std::size_t>(slash - at) + 1;
        if (dir_len + static_cast<std::size_t>(n) >= sizeof at) {
            errno = ENAMETOOLONG;
            return link_walk::failed;
        }
        std::memcpy(at + dir_len, target, static_cast<std::size_t>(n) + 1);
    }
}

}  // namespace

std::FILE *open_config(const char *path, const char **refusal) noexcept {
    *refusal = nullptr;
    // A legitimate replacement (an atomic rename) between the walk and the
    // open is judged again; only a file that keeps changing is refused.
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat judged;
        if (const link_walk w = walk_links(path, judged); w != link_walk::trusted) {
            if (w == link_walk::foreign_link) *refusal = refusal_foreign_link;
            return nullptr;
        }
        // O_NONBLOCK: opening a FIFO must not wait for a writer.
        const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            *refusal = "cannot be examined";
        } else if (st.st_dev != judged.st_dev || st.st_ino != judged.st_ino) {
            ::close(fd);
            continue;  // not the file the links led to a moment ago
        } else if (!S_ISREG(st.st_mode)) {
            *refusal = "is not a regular file";
        } else if (!trusted_owner(st.st_uid)) {
            *refusal = "is owned by another user";
        } else if (st.st_mode & S_IWOTH) {
            *refusal = "is writable by others";
        }
        if (*refusal == nullptr) {
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            if (std::FILE *in = ::fdopen(fd, "r")) return in;
        }
        ::close(fd);
        return nullptr;
    }
    *refusal = "changed while it was examined";
    return nullptr;
}

}  // namespace kestav
