// The rules for paths in directories others may write to, and for
// privileged programs (see path_trust.h): a walk of the path one component
// at a time, each looked up in a directory held open, so that nothing
// renamed meanwhile redirects it.
#include "trust/path_trust.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/auxv.h>
#include <unistd.h>

namespace kestav {

namespace {

constexpr int max_links = 40;  // the kernel's limit, for one whole path

bool open_to_others(const struct stat &dir) noexcept {
    return (dir.st_mode & S_IWOTH) != 0 ||
           ((dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWGRP) != 0);
}

// Whom the process trusts. The effective ids are asked only when a rule
// needs them: for root's files in /tmp the directory's owner decides.
struct rules {
    bool privileged;
    bool configuration;  // the configuration's own rules apply too

    static rules of_process(bool configuration) noexcept {
        return {::getauxval(AT_SECURE) != 0, configuration};
    }

    // What lies in a directory others may write to.
    static bool made_by_trusted(uid_t owner, uid_t directory_owner) noexcept {
        return owner == directory_owner || owner == ::geteuid();
    }

    refusal link(const struct stat &st, const struct stat &dir, bool last) const noexcept {
        if (privileged) return st.st_uid == 0 ? refusal::none : refusal::not_root_link;
        if (configuration && st.st_uid != 0 && st.st_uid != ::geteuid()) {
            return last ? refusal::foreign_link : refusal::foreign_directory_link;
        }
        if (open_to_others(dir) && !made_by_trusted(st.st_uid, dir.st_uid)) {
            return refusal::planted_link;
        }
        return refusal::none;
    }

    refusal directory(const struct stat &st, const struct stat &dir) const noexcept {
        if (privileged) return st.st_uid == 0 ? refusal::none : refusal::not_root_directory;
        if (open_to_others(dir) && !made_by_trusted(st.st_uid, dir.st_uid)) {
            return refusal::planted_directory;
        }
        return refusal::none;
    }

    // What the path names, once it is known not to be a link: the fast
    // check of path_trust::check::last applies this too, with `shared` true.
    refusal final(const struct stat &st, uid_t directory_owner, bool shared) const noexcept {
        if (S_ISDIR(st.st_mode)) return refusal::none;  // never written: opening it fails
        if (privileged && st.st_uid != 0) return refusal::not_root_owned;
        if (shared) {
            if (!made_by_trusted(st.st_uid, directory_owner)) return refusal::planted_file;
            if (S_ISREG(st.st_mode) && st.st_nlink > 1) return refusal::shared_hard_links;
        }
        return refusal::none;
    }

    // The configuration file itself.
    refusal file(const struct stat &st) const noexcept {
        if (!S_ISREG(st.st_mode)) return refusal::not_regular;
        if (st.st_uid != 0 && (privileged || st.st_uid != ::geteuid())) {
            return privileged ? refusal::not_root_owned : refusal::foreign_owner;
        }
        if (st.st_mode & S_IWOTH) return refusal::writable_by_others;
        if (st.st_nlink > 1) return refusal::hard_links;
        if ((st.st_mode & S_IWGRP) && st.st_gid != 0) {
            if (st.st_gid != ::getegid()) return refusal::foreign_group;
            if (privileged) return refusal::group_not_root;
        }
        return refusal::none;
    }
};

// What a judging walk saw.
struct judgement {
    bool stable = true;         // nothing before the last component can change but by its owners
    bool final_link = false;    // the last component was a link (followed)
    bool last_shared = false;   // the last component lay in a directory open to others
    uid_t directory_owner = 0;  // of that directory
};

enum class purpose {
    judge,        // fills the judgement, opens nothing
    destination,  // opens with the caller's flags; O_CREAT creates the last component
    configuration,
    list_open,  // reports each directory open to others
};

// Walks path; returns the opened descriptor, or 0 for purpose::judge and
// list_open; -1 with errno on failure (EACCES and why_ for a refusal).
class walker {
public:
    walker(purpose p, const rules &r, int flags, mode_t mode) noexcept
        : purpose_(p), rules_(r), flags_(flags), mode_(mode) {}
    ~walker() {
        if (dir_ >= 0) ::close(dir_);
        std::free(paths_);
    }
    walker(const walker &) = delete;
    walker &operator=(const walker &) = delete;

    judgement judged;
    refusal why = refusal::none;
    bool examined = false;  // st holds what was judged last
    struct stat st {};
    void (*found_)(const char *, void *) = nullptr;
    void *found_data_ = nullptr;

    int run(const char *path) noexcept {
        if (!start(path)) return -1;
        char *const rest = paths_->rest;
        std::size_t pos = 0;
        for (int links = 0;;) {
            while (rest[pos] == '/') ++pos;
            // The path names a directory ("/", "dir/").
            if (rest[pos] == '\0') return at_directory();
            std::size_t end = pos;
            while (rest[end] != '/' && rest[end] != '\0') ++end;
            if (end - pos > NAME_MAX) return fail(ENAMETOOLONG);
            char name[NAME_MAX + 1];
            std::memcpy(name, rest + pos, end - pos);
            name[end - pos] = '\0';
            std::size_t next = end;
            while (rest[next] == '/') ++next;
            const bool last = rest[next] == '\0';
            const bool shared = open_to_others(dir_st_);
            if (last) {
                judged.last_shared = shared;
                judged.directory_owner = dir_st_.st_uid;
                if (purpose_ == purpose::destination && next == end) {
                    const int fd = open_last(name);
                    if (fd != -2) return fd;  // opened, refused or failed; -2: a link
                }
            } else if (std::strcmp(name, ".") == 0) {
                pos = end;
                continue;
            } else if (shared) {
                judged.stable = false;  // anyone may replace it after the load
            }
            const int fd = ::openat(dir_, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                // A last component that does not exist yet is judged by its directory.
                if (purpose_ == purpose::judge && last && errno == ENOENT) return 0;
                return unstable();
            }
            if (::fstat(fd, &st) != 0) {
                const int err = errno;
                ::close(fd);
                return fail(err);
            }
            examined = true;
            if (S_ISLNK(st.st_mode)) {
                if (last) judged.final_link = true;
                if (!follow_link(fd, last, end, links)) return -1;
                pos = 0;
                continue;
            }
            if (last && next == end) return at_last(fd, name);
            if (!descend(fd, name)) return -1;
            pos = end;
        }
    }

private:
    // Copies path to walk and opens the directory the walk starts from.
    // False: errno says why.
    bool start(const char *path) noexcept {
        const std::size_t n = std::strlen(path);
        if (n == 0) return fail(ENOENT) == 0;
        if (n >= PATH_MAX) return fail(ENAMETOOLONG) == 0;
        if (path[0] != '/' && rules_.privileged) return refuse(refusal::relative_privileged) == 0;
        // On the heap: a logging call may run on a small stack.
        paths_ = static_cast<paths *>(std::malloc(sizeof(paths)));
        if (paths_ == nullptr) return unstable() == 0;
        std::memcpy(paths_->rest, path, n + 1);
        paths_->walked[0] = '\0';
        walked_len_ = 0;
        return enter(path[0] == '/' ? "/" : ".");
    }

    // The walk ended at a directory (the path ends in '/', or is "/").
    int at_directory() noexcept {
        if (purpose_ == purpose::judge || purpose_ == purpose::list_open) return 0;
        if (purpose_ == purpose::destination) return fail(EISDIR);
        st = dir_st_;
        examined = true;
        return refuse(refusal::not_regular);
    }

    // The link fd (closed here), whose name ends at end in what is left to
    // walk: its target takes its place there. False: errno says why.
    bool follow_link(int fd, bool last, std::size_t end, int &links) noexcept {
        if (const refusal r = rules_.link(st, dir_st_, last); r != refusal::none) {
            ::close(fd);
            return refuse(r) == 0;
        }
        if (++links > max_links) {
            ::close(fd);
            return fail(ELOOP) == 0;
        }
        char *const rest = paths_->rest;
        char *const target = paths_->target;
        const ssize_t t = ::readlinkat(fd, "", target, PATH_MAX);
        const int err = errno;
        ::close(fd);
        if (t < 0) return fail(err) == 0;
        if (t == 0) return fail(ENOENT) == 0;
        const std::size_t tail = std::strlen(rest + end);
        if (static_cast<std::size_t>(t) + tail >= PATH_MAX) return fail(ENAMETOOLONG) == 0;
        // The target takes the link's place in what is left to walk.
        std::memmove(rest + t, rest + end, tail + 1);
        std::memcpy(rest, target, static_cast<std::size_t>(t));
        if (rest[0] != '/') return true;
        walked_len_ = 0;
        paths_->walked[0] = '\0';
        return enter("/");
    }

    // Moves the walk into the directory fd (status in st), or closes fd.
    // False: errno says why.
    bool descend(int fd, const char *name) noexcept {
        if (!S_ISDIR(st.st_mode)) {
            ::close(fd);
            return fail(ENOTDIR) == 0;
        }
        if (const refusal r = rules_.directory(st, dir_st_); r != refusal::none) {
            ::close(fd);
            return refuse(r) == 0;
        }
        ::close(dir_);
        dir_ = fd;
        dir_st_ = st;
        note_walked(name);
        return true;
    }

    // The last component, not a link, held by fd (status in st).
    int at_last(int fd, const char *name) noexcept {
        const refusal r = rules_.final(st, dir_st_.st_uid, open_to_others(dir_st_));
        if (purpose_ != purpose::configuration) {
            ::close(fd);
            if (purpose_ == purpose::list_open) return 0;
            if (r != refusal::none) return refuse(r);
            if (purpose_ == purpose::judge) return 0;  // it exists and is no link
            // Opening: open_last found a link here, and now there is none:
            // replaced meanwhile, so tried once more, a link no longer followed.
            const int again = open_last(name);
            return again == -2 ? fail(ELOOP) : again;
        }
        ::close(fd);
        // Judged before it is opened, so that no FIFO or device is ever opened.
        if (const refusal f = rules_.file(st); f != refusal::none) return refuse(f);
        if (r != refusal::none) return refuse(r);
        const struct stat judged_st = st;
        // O_NONBLOCK: should a FIFO take the file's place, opening it must not wait for a writer.
        const int in = ::openat(dir_, name,
                                O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0) {
            return errno == ELOOP ? refuse(refusal::kept_changing) : fail(errno);
        }
        refusal again = refusal::none;
        if (::fstat(in, &st) != 0) {
            again = refusal::cannot_examine;
        } else if (st.st_dev != judged_st.st_dev || st.st_ino != judged_st.st_ino) {
            again = refusal::kept_changing;  // replaced between the look and the open
        } else {
            again = rules_.file(st);
        }
        if (again != refusal::none) {
            ::close(in);
            return refuse(again);
        }
        const int fl = ::fcntl(in, F_GETFL);
        if (fl >= 0) ::fcntl(in, F_SETFL, fl & ~O_NONBLOCK);
        return in;
    }

    // Opens the directory a walk starts from.
    bool enter(const char *where) noexcept {
        if (dir_ >= 0) ::close(dir_);
        dir_ = ::open(where, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir_ < 0 || ::fstat(dir_, &dir_st_) != 0) return unstable() == 0;
        if (rules_.privileged && dir_st_.st_uid != 0) {
            st = dir_st_;
            return refuse(refusal::not_root_directory) == 0;
        }
        if (where[0] == '/' || walked_len_ == 0) {
            paths_->walked[0] = where[0];
            paths_->walked[1] = '\0';
            walked_len_ = 1;
        }
        report_if_open();
        return true;
    }

    void note_walked(const char *name) noexcept {
        const std::size_t n = std::strlen(name);
        const bool slash = walked_len_ > 0 && paths_->walked[walked_len_ - 1] != '/';
        if (walked_len_ + slash + n < PATH_MAX) {
            if (slash) paths_->walked[walked_len_++] = '/';
            std::memcpy(paths_->walked + walked_len_, name, n + 1);
            walked_len_ += n;
        }
        report_if_open();
    }

    void report_if_open() noexcept {
        if (purpose_ == purpose::list_open && found_ != nullptr && open_to_others(dir_st_)) {
            found_(paths_->walked, found_data_);
        }
    }

    // The last component opened for the caller: the descriptor, -1 (errno
    // set), or -2 when it is a link, to be judged like the others.
    int open_last(const char *name) noexcept {
        const int fd = ::openat(dir_, name, flags_ | O_NOFOLLOW | O_CLOEXEC, mode_);
        if (fd < 0) return errno == ELOOP ? -2 : failed_last(name);
        if (::fstat(fd, &st) != 0) {
            const int err = errno;
            ::close(fd);
            return fail(err);
        }
        examined = true;
        if (S_ISLNK(st.st_mode)) {  // O_PATH opens the link itself
            ::close(fd);
            return -2;
        }
        if (const refusal r = rules_.final(st, dir_st_.st_uid, open_to_others(dir_st_));
            r != refusal::none) {
            ::close(fd);
            return refuse(r);
        }
        return fd;
    }

    // Why the last component could not be opened: a link (-2: judged and
    // followed like the others; some kernels say EACCES for one under
    // O_NOFOLLOW), what the rules refuse (said as such rather than as the
    // system's error), or the error itself.
    int failed_last(const char *name) noexcept {
        const int err = errno;
        if (err == ENOENT) return -1;
        const int fd = ::openat(dir_, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return fail(err);
        const bool looked = ::fstat(fd, &st) == 0;
        ::close(fd);
        if (!looked) return fail(err);
        examined = true;
        if (S_ISLNK(st.st_mode)) return -2;
        const refusal r = rules_.final(st, dir_st_.st_uid, open_to_others(dir_st_));
        return r != refusal::none ? refuse(r) : fail(err);
    }

    int fail(int err) noexcept {
        errno = err;
        return -1;
    }
    int unstable() noexcept {
        const int err = errno;
        judged.stable = false;
        return fail(err);
    }
    int refuse(refusal r) noexcept {
        why = r;
        errno = EACCES;
        return unstable();
    }

    purpose purpose_;
    rules rules_;
    int flags_;
    mode_t mode_;
    int dir_ = -1;
    struct stat dir_st_ {};
    // What is left to walk, a link's target while it is put in place, and
    // the directories walked so far (for reports).
    struct paths {
        char rest[PATH_MAX];
        char target[PATH_MAX];
        char walked[PATH_MAX];
    };
    paths *paths_ = nullptr;
    std::size_t walked_len_ = 0;
};

}  // namespace

path_trust judge_path(const char *path) noexcept {
    path_trust trust;
    const rules r = rules::of_process(false);
    // A relative path is resolved from wherever the program is when it logs;
    // a privileged program's user may change what any path meets.
    if (path[0] != '/' || r.privileged) {
        trust.how = path_trust::check::every;
        return trust;
    }
    walker w(purpose::judge, r, 0, 0);
    w.run(path);
    const judgement &j = w.judged;
    if (!j.stable || (j.last_shared && j.final_link)) {
        trust.how = path_trust::check::every;
    } else if (j.last_shared) {
        trust.how = path_trust::check::last;
        trust.directory_owner = j.directory_owner;
    }
    return trust;
}

int open_trusted(const char *path, const path_trust &trust, int flags, mode_t mode,
                 refusal *why) noexcept {
    const rules r = rules::of_process(false);
    switch (trust.how) {
    case path_trust::check::none: return ::open(path, flags | O_CLOEXEC, mode);
    case path_trust::check::last: {
        const int fd = ::open(path, flags | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == ENOENT) return -1;
            break;  // a link, or something the walk says why it cannot be used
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
        const refusal refused = r.final(st, trust.directory_owner, true);
        if (refused == refusal::none) return fd;
        ::close(fd);
        if (why != nullptr) *why = refused;
        errno = EACCES;
        return -1;
    }
    case path_trust::check::every: break;
    }
    walker w(purpose::destination, r, flags, mode);
    const int fd = w.run(path);
    if (fd < 0 && why != nullptr) *why = w.why;
    return fd;
}

int open_judged(const char *path, walk_verdict &v) noexcept {
    v = walk_verdict{};
    walker w(purpose::configuration, rules::of_process(true), 0, 0);
    const int fd = w.run(path);
    v.judged = w.examined && (fd >= 0 || w.why != refusal::none);
    if (v.judged) v.st = w.st;
    if (fd >= 0) return fd;
    v.why = w.why;
    if (v.why == refusal::none) v.error = errno;
    return -1;
}

void directories_open_to_others(const char *path, void (*found)(const char *dir, void *data),
                                void *data) noexcept {
    walker w(purpose::list_open, rules::of_process(false), 0, 0);
    w.found_ = found;
    w.found_data_ = data;
    const int saved = errno;
    w.run(path);
    errno = saved;
}

}  // namespace kestav
