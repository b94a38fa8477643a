// The rule for paths in sticky directories that others may write to (see
// path_trust.h): a walk of the path one component at a time, each looked up
// in a directory held open, so that nothing renamed meanwhile redirects it.
#include "path_trust.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestav {

namespace {

constexpr int max_links = 40;  // the kernel's limit

// Links and directories: the kernel's rule for links looks at directories
// writable by all.
bool sticky_for_links(const struct stat &dir) noexcept {
    return (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
}

// FIFOs, regular files and sockets: also directories writable by their group.
bool sticky_for_files(const struct stat &dir) noexcept {
    return (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & (S_IWOTH | S_IWGRP)) != 0;
}

// The directory's owner first: for root's files in /tmp that saves geteuid.
bool trusted_owner(uid_t owner, uid_t directory_owner) noexcept {
    return owner == directory_owner || owner == ::geteuid();
}

bool planted_file(const struct stat &st, uid_t directory_owner) noexcept {
    return (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) &&
           !trusted_owner(st.st_uid, directory_owner);
}

// What a judging walk saw.
struct judgement {
    bool stable = true;        // nothing on the way can change but by its owners
    bool final_link = false;   // the last component was a link (followed)
    bool last_shared = false;  // a last component lay in a sticky directory open to others
    uid_t directory_owner = 0;
};

enum class purpose { open, judge };

// Walks path; for purpose::open returns the opened descriptor, for
// purpose::judge fills *j and returns 0. -1 with errno on failure.
class walker {
public:
    walker(purpose why, int flags, mode_t mode, judgement *j) noexcept
        : why_(why), flags_(flags), mode_(mode), judged_(j) {}
    ~walker() {
        if (dir_ >= 0) ::close(dir_);
        std::free(paths_);
    }
    walker(const walker &) = delete;
    walker &operator=(const walker &) = delete;

    int run(const char *path) noexcept {
        if (!start(path)) return -1;
        char *const rest = paths_->rest;
        std::size_t pos = 0;
        for (int links = 0;;) {
            while (rest[pos] == '/') ++pos;
            // The path names a directory ("/", "dir/").
            if (rest[pos] == '\0') return why_ == purpose::judge ? 0 : fail(EISDIR);
            std::size_t end = pos;
            while (rest[end] != '/' && rest[end] != '\0') ++end;
            if (end - pos > NAME_MAX) return fail(ENAMETOOLONG);
            char name[NAME_MAX + 1];
            std::memcpy(name, rest + pos, end - pos);
            name[end - pos] = '\0';
            const bool last = rest[end] == '\0';
            if (last) {
                if (sticky_for_files(dir_st_) && judged_ != nullptr) {
                    judged_->last_shared = true;
                    judged_->directory_owner = dir_st_.st_uid;
                }
                if (why_ == purpose::open) {
                    const int fd = open_last(name);
                    if (fd != -2) return fd;  // opened, refused or failed; -2: a link
                }
            } else if (std::strcmp(name, ".") == 0) {
                pos = end;
                continue;
            }
            const int fd = ::openat(dir_, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                // A last component that does not exist yet is judged by its directory.
                if (why_ == purpose::judge && last && errno == ENOENT) return 0;
                return unstable();
            }
            struct stat st;
            if (::fstat(fd, &st) != 0) {
                const int err = errno;
                ::close(fd);
                return fail(err);
            }
            const bool foreign = sticky_for_links(dir_st_) &&
                                 !trusted_owner(st.st_uid, dir_st_.st_uid);
            if (S_ISLNK(st.st_mode)) {
                if (!follow_link(fd, foreign, last, end, links)) return -1;
                pos = 0;
                continue;
            }
            if (last) {  // judging: the last component exists and is no link
                ::close(fd);
                return 0;
            }
            if (!descend(fd, st, foreign)) return -1;
            pos = end;
        }
    }

private:
    // Copies path to walk and opens the directory the walk starts from.
    // False: errno says why.
    bool start(const char *path) noexcept {
        const std::size_t n = std::strlen(path);
        if (n == 0) {
            fail(ENOENT);
            return false;
        }
        if (n >= PATH_MAX) {
            fail(ENAMETOOLONG);
            return false;
        }
        // On the heap: a logging call may run on a small stack.
        paths_ = static_cast<paths *>(std::malloc(sizeof(paths)));
        if (paths_ == nullptr) {
            unstable();
            return false;
        }
        std::memcpy(paths_->rest, path, n + 1);
        return enter(path[0] == '/' ? "/" : ".");
    }

    // The link fd (closed here), whose name ends at end in what is left to
    // walk: its target takes its place there. False: errno says why.
    bool follow_link(int fd, bool foreign, bool last, std::size_t end, int &links) noexcept {
        if (foreign) {
            ::close(fd);
            refuse();
            return false;
        }
        if (++links > max_links) {
            ::close(fd);
            fail(ELOOP);
            return false;
        }
        if (last && judged_ != nullptr) judged_->final_link = true;
        char *const rest = paths_->rest;
        char *const target = paths_->target;
        const ssize_t t = ::readlinkat(fd, "", target, PATH_MAX);
        const int err = errno;
        ::close(fd);
        if (t < 0) {
            fail(err);
            return false;
        }
        const std::size_t tail = std::strlen(rest + end);
        if (static_cast<std::size_t>(t) + tail >= PATH_MAX) {
            fail(ENAMETOOLONG);
            return false;
        }
        // The target takes the link's place in what is left to walk.
        std::memmove(rest + t, rest + end, tail + 1);
        std::memcpy(rest, target, static_cast<std::size_t>(t));
        return rest[0] != '/' || enter("/");
    }

    // Moves the walk into the directory fd (with status st), or closes fd.
    // False: errno says why.
    bool descend(int fd, const struct stat &st, bool foreign) noexcept {
        if (!S_ISDIR(st.st_mode)) {
            ::close(fd);
            fail(ENOTDIR);
            return false;
        }
        if (foreign) {
            ::close(fd);
            refuse();
            return false;
        }
        ::close(dir_);
        dir_ = fd;
        dir_st_ = st;
        return true;
    }

    // Opens the directory a walk starts from.
    bool enter(const char *where) noexcept {
        if (dir_ >= 0) ::close(dir_);
        dir_ = ::open(where, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir_ >= 0 && ::fstat(dir_, &dir_st_) == 0) return true;
        unstable();
        return false;
    }

    // The last component opened for the caller: the descriptor, -1 (errno
    // set), or -2 when it is a link, to be judged like the others.
    int open_last(const char *name) noexcept {
        const int fd = ::openat(dir_, name, flags_ | O_NOFOLLOW | O_CLOEXEC, mode_);
        if (fd < 0) return errno == ELOOP ? -2 : -1;
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            const int err = errno;
            ::close(fd);
            return fail(err);
        }
        if (S_ISLNK(st.st_mode)) {  // O_PATH opens the link itself
            ::close(fd);
            return -2;
        }
        if (sticky_for_files(dir_st_) && planted_file(st, dir_st_.st_uid)) {
            ::close(fd);
            return refuse();
        }
        return fd;
    }

    int fail(int err) noexcept {
        errno = err;
        return -1;
    }
    int unstable() noexcept {
        const int err = errno;
        if (judged_ != nullptr) judged_->stable = false;
        return fail(err);
    }
    int refuse() noexcept {
        errno = EACCES;
        return unstable();
    }

    purpose why_;
    int flags_;
    mode_t mode_;
    judgement *judged_;
    int dir_ = -1;
    struct stat dir_st_ {};
    // What is left to walk, and a link's target while it is put in place.
    struct paths {
        char rest[PATH_MAX];
        char target[PATH_MAX];
    };
    paths *paths_ = nullptr;
};

}  // namespace

path_trust judge_path(const char *path) noexcept {
    path_trust trust;
    // A relative path is resolved from wherever the program is when it logs.
    if (path[0] != '/') {
        trust.how = path_trust::check::every;
        return trust;
    }
    judgement j;
    walker w(purpose::judge, 0, 0, &j);
    w.run(path);
    if (!j.stable || (j.last_shared && j.final_link)) {
        trust.how = path_trust::check::every;
    } else if (j.last_shared) {
        trust.how = path_trust::check::last;
        trust.directory_owner = j.directory_owner;
    }
    return trust;
}

int open_trusted(const char *path, const path_trust &trust, int flags, mode_t mode) noexcept {
    switch (trust.how) {
    case path_trust::check::none: return ::open(path, flags | O_CLOEXEC, mode);
    case path_trust::check::last: {
        const int fd = ::open(path, flags | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno != ELOOP) return -1;
            break;  // a link: judged by the walk
        }
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            const int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
        if (S_ISLNK(st.st_mode)) {  // O_PATH opened the link itself
            ::close(fd);
            break;
        }
        if (!planted_file(st, trust.directory_owner)) return fd;
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    case path_trust::check::every: break;
    }
    walker w(purpose::open, flags, mode, nullptr);
    return w.run(path);
}

}  // namespace kestav
