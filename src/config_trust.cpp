// Whether the configuration file is trusted, and opening it.
#include "config_trust.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/auxv.h>
#include <unistd.h>

namespace kestav {

namespace {

constexpr int max_links = 40;  // the kernel's limit, for one whole path

// Whom the process trusts, read once per open.
struct trust {
    uid_t euid;
    gid_t egid;
    bool privileged;  // AT_SECURE: set-user-ID, set-group-ID or file capabilities

    bool owner(uid_t uid) const noexcept { return uid == 0 || (!privileged && uid == euid); }
    // A link that stands for the file itself, or for a directory on the way.
    refusal link(uid_t uid, bool for_the_file) const noexcept {
        if (owner(uid)) return refusal::none;
        if (privileged) return refusal::not_root_link;
        return for_the_file ? refusal::foreign_link : refusal::foreign_directory_link;
    }
    refusal file(const struct stat &st) const noexcept {
        if (!S_ISREG(st.st_mode)) return refusal::not_regular;
        if (!owner(st.st_uid)) return privileged ? refusal::not_root_owned : refusal::foreign_owner;
        if (st.st_mode & S_IWOTH) return refusal::writable_by_others;
        if (st.st_nlink > 1) return refusal::hard_links;
        if ((st.st_mode & S_IWGRP) && st.st_gid != 0) {
            if (st.st_gid != egid) return refusal::foreign_group;
            if (privileged) return refusal::group_not_root;
        }
        return refusal::none;
    }
};

class descriptor {
public:
    descriptor() = default;
    explicit descriptor(int fd) noexcept : fd_(fd) {}
    descriptor(const descriptor &) = delete;
    descriptor &operator=(const descriptor &) = delete;
    ~descriptor() { reset(-1); }
    void reset(int fd) noexcept {
        if (fd_ >= 0) {
            const int err = errno;
            ::close(fd_);
            errno = err;
        }
        fd_ = fd;
    }
    int get() const noexcept { return fd_; }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// Static, not on the stack: a load may run on whichever thread logs first,
// whose stack may be small, and loads take turns.
struct walk_space {
    char path[2 * PATH_MAX];  // what is left to resolve
    char target[PATH_MAX];
};
walk_space space;

enum class walk_end { reached, refused, failed };

// The target of the link here takes its place in space.path, followed by
// next when more is to be resolved after it. False: errno says why.
bool put_target_in_place(const descriptor &here, const char *next, bool more) noexcept {
    const ssize_t n = ::readlinkat(here.get(), "", space.target, sizeof space.target);
    if (n < 0) return false;
    if (n == 0 || static_cast<std::size_t>(n) == sizeof space.target) {
        errno = n == 0 ? ENOENT : ENAMETOOLONG;
        return false;
    }
    const std::size_t target_len = static_cast<std::size_t>(n);
    const std::size_t tail_len = more ? std::strlen(next) : 0;
    if (target_len + 1 + tail_len >= sizeof space.path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memmove(space.path + target_len + 1, next, tail_len + 1);
    std::memcpy(space.path, space.target, target_len);
    space.path[target_len] = more ? '/' : '\0';
    return true;
}

// Walks space.path from dir, component by component, as the kernel
// resolves a path, but opens each component without following it, so that
// each link is judged (owner, count) before its target is taken. Reached:
// dir holds the last component, *name is that component, st its status.
// Failed: errno says why, as open would.
walk_end walk(descriptor &dir, const char **name, const trust &t, config_verdict &v) noexcept {
    int links = 0;
    char *rest = space.path;
    for (;;) {
        while (*rest == '/') ++rest;
        if (*rest == '\0') {
            // The path ends at a directory ("/", or a link to "/"): judged as it is.
            *name = ".";
            if (::fstat(dir.get(), &v.st) != 0) return walk_end::failed;
            return walk_end::reached;
        }
        char *end = std::strchr(rest, '/');
        if (end == nullptr) end = rest + std::strlen(rest);
        char *next = end;
        while (*next == '/') ++next;
        const bool last = *next == '\0';
        const bool trailing_slash = last && next != end;
        *end = '\0';

        descriptor here(::openat(dir.get(), rest, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (here.get() < 0) return walk_end::failed;
        if (::fstat(here.get(), &v.st) != 0) return walk_end::failed;
        if (!S_ISLNK(v.st.st_mode)) {
            if (last) {
                if (trailing_slash && !S_ISDIR(v.st.st_mode)) {
                    errno = ENOTDIR;
                    return walk_end::failed;
                }
                *name = rest;
                return walk_end::reached;
            }
            if (!S_ISDIR(v.st.st_mode)) {
                errno = ENOTDIR;
                return walk_end::failed;
            }
            dir.reset(here.release());
            rest = next;
            continue;
        }
        // A link: judged before its target is looked at.
        v.why = t.link(v.st.st_uid, last);
        if (v.why != refusal::none) return walk_end::refused;
        if (++links > max_links) {
            errno = ELOOP;
            return walk_end::failed;
        }
        if (!put_target_in_place(here, next, !last || trailing_slash)) return walk_end::failed;
        rest = space.path;
        if (space.target[0] == '/') {
            dir.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (dir.get() < 0) return walk_end::failed;
        }
    }
}

// One attempt: nullptr with v.why kept_changing when what was opened is
// not what was judged (replaced meanwhile), to be tried again.
std::FILE *try_open(const char *path, const trust &t, config_verdict &v) noexcept {
    v = config_verdict{};
    const std::size_t len = std::strlen(path);
    if (len == 0 || len >= PATH_MAX) {
        v.error = len == 0 ? ENOENT : ENAMETOOLONG;
        return nullptr;
    }
    std::memcpy(space.path, path, len + 1);
    descriptor dir(::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    const char *name = nullptr;
    const walk_end end = dir.get() < 0 ? walk_end::failed : walk(dir, &name, t, v);
    if (end == walk_end::failed) {
        v.error = errno;
        return nullptr;
    }
    v.judged = true;
    if (end == walk_end::refused) return nullptr;
    // Judged before it is opened, so that no FIFO or device is ever opened.
    if ((v.why = t.file(v.st)) != refusal::none) return nullptr;
    const struct stat judged = v.st;
    // O_NONBLOCK: should a FIFO take the file's place, opening it must not wait for a writer.
    descriptor fd(
        ::openat(dir.get(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ELOOP) {
            v.why = refusal::kept_changing;  // a link took the file's place
        } else {
            v.error = errno;
        }
        return nullptr;
    }
    if (::fstat(fd.get(), &v.st) != 0) {
        v.why = refusal::cannot_examine;
        return nullptr;
    }
    if (v.st.st_dev != judged.st_dev || v.st.st_ino != judged.st_ino) {
        v.why = refusal::kept_changing;
        return nullptr;
    }
    if ((v.why = t.file(v.st)) != refusal::none) return nullptr;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    std::FILE *in = ::fdopen(fd.get(), "r");
    if (in == nullptr) {
        v.error = errno;
        return nullptr;
    }
    fd.release();
    return in;
}

}  // namespace

const refusal_row &refusal_of(refusal why) noexcept {
    for (const refusal_row &row : refusal_rows) {
        if (row.why == why) return row;
    }
    return refusal_rows[0];
}

std::FILE *open_config(const char *path, config_verdict &v) noexcept {
    const trust t{::geteuid(), ::getegid(), ::getauxval(AT_SECURE) != 0};
    // A legitimate replacement (an atomic rename) between the walk and the
    // open is judged again; only a file that keeps changing is refused.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (std::FILE *in = try_open(path, t, v)) return in;
        if (v.why != refusal::kept_changing) break;
    }
    if (v.error != 0) errno = v.error;
    return nullptr;
}

std::FILE *open_config(const char *path, const char **refusal) noexcept {
    config_verdict v;
    std::FILE *in = open_config(path, v);
    *refusal = v.why == refusal::none ? nullptr : refusal_of(v.why).words;
    return in;
}

}  // namespace kestav
