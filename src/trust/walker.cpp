// The walk (walker.h).
#include "trust/walker.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kestav {

namespace {

constexpr int max_links = 40;  // the kernel's limit, for one whole path
static_assert(PATH_MAX == 4096 && NAME_MAX < 256);

}  // namespace

namespace {

constexpr int pool_size = 8;  // walks at once without the heap

}  // namespace

// The pool (walker.h): a place is claimed by one walk at a time.
struct walk_pool {
    std::atomic<bool> used[pool_size];
    char buffers[pool_size][3 * 4096];
};
static walk_pool g_pool;

bool walker::claim() noexcept {
    static_assert(sizeof(paths) == sizeof g_pool.buffers[0]);
    for (int i = 0; i < pool_size; ++i) {
        if (!g_pool.used[i].load(std::memory_order_relaxed) &&
            !g_pool.used[i].exchange(true, std::memory_order_acquire)) {
            pooled_ = i;
            paths_ = reinterpret_cast<paths *>(g_pool.buffers[i]);
            return true;
        }
    }
    paths_ = static_cast<paths *>(std::malloc(sizeof(paths)));
    return paths_ != nullptr;
}

walker::~walker() {
    if (dir_ >= 0) ::close(dir_);
    if (pooled_ >= 0) {
        g_pool.used[pooled_].store(false, std::memory_order_release);
    } else {
        std::free(paths_);
    }
}

int walker::run(const char *path) noexcept {
    if (!start(path)) return -1;
    std::size_t pos = 0;
    int links = 0;
    for (;;) {
        const int r = step(pos, links);
        if (r != -2) return r;
    }
}

int walker::take_directory(struct stat &dir_st) noexcept {
    if (!opened_ || judged.followed_link) return -1;
    const int fd = dir_;
    dir_ = -1;
    dir_st = dir_st_;
    return fd;
}

// The next name from pos on in what is left to walk. False: too long (errno).
bool walker::next_component(std::size_t pos, component &c) noexcept {
    const char *const rest = paths_->rest;
    std::size_t end = pos;
    while (rest[end] != '/' && rest[end] != '\0') ++end;
    if (end - pos > NAME_MAX) return fail(ENAMETOOLONG) == 0;
    std::memcpy(c.name, rest + pos, end - pos);
    c.name[end - pos] = '\0';
    std::size_t next = end;
    while (rest[next] == '/') ++next;
    c.end = end;
    c.last = rest[next] == '\0';
    c.bare = next == end;
    return true;
}

// One component from pos on: -2 to go on (pos moved), else run's result.
int walker::step(std::size_t &pos, int &links) noexcept {
    const char *const rest = paths_->rest;
    while (rest[pos] == '/') ++pos;
    if (rest[pos] == '\0') return at_directory();  // "/", "dir/"
    component c;
    if (!next_component(pos, c)) return -1;
    const directory_class here = class_of(dir_st_, rules_.ids.euid);
    if (c.last) {
        judged.last_class = here;
        judged.directory_owner = dir_st_.st_uid;
        // Where anyone may rename, nothing is made: refused whatever it holds.
        if (purpose_ == purpose::destination && c.bare && here != directory_class::renamable) {
            const int fd = open_last(c.name);
            if (fd != -2) return fd;  // opened, refused or failed; -2: a link
        }
    } else if (std::strcmp(c.name, ".") == 0) {
        pos = c.end;
        return -2;
    } else if (here != directory_class::kept) {
        judged.stable = false;  // its owners or others may replace it after the load
    }
    const int fd = ::openat(dir_, c.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A last component that does not exist yet is judged by its directory.
        if (c.last && errno == ENOENT && here == directory_class::renamable) {
            judged.found = refusal::renamable_directory;
            return purpose_ == purpose::judge ? 0 : refuse(refusal::renamable_directory);
        }
        if (purpose_ == purpose::judge && c.last && errno == ENOENT) return 0;
        return unstable();
    }
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(err);
    }
    examined = true;
    if (S_ISLNK(st.st_mode)) {
        if (c.last) judged.final_link = true;
        judged.followed_link = true;
        if (!follow_link(fd, c.last, c.end, links)) return -1;
        pos = 0;
        return -2;
    }
    if (c.last && c.bare) return at_last(fd, c.name);
    if (!descend(fd, c.name)) return -1;
    pos = c.end;
    return -2;
}

// Copies path to walk and opens the directory the walk starts from.
// False: errno says why.
bool walker::start(const char *path) noexcept {
    const std::size_t n = std::strlen(path);
    if (n == 0) return fail(ENOENT) == 0;
    if (n >= PATH_MAX) return fail(ENAMETOOLONG) == 0;
    if (path[0] != '/' && rules_.ids.secure) return refuse(refusal::relative_privileged) == 0;
    if (!claim()) return unstable() == 0;
    std::memcpy(paths_->rest, path, n + 1);
    paths_->walked[0] = '\0';
    walked_len_ = 0;
    return enter(path[0] == '/' ? "/" : ".");
}

// The walk ended at a directory (the path ends in '/', or is "/").
int walker::at_directory() noexcept {
    if (purpose_ == purpose::judge || purpose_ == purpose::list_open) return 0;
    if (purpose_ == purpose::destination) return fail(EISDIR);
    st = dir_st_;
    examined = true;
    return refuse(refusal::not_regular);
}

// The link fd (closed here), whose name ends at end in what is left to
// walk: its target takes its place there. False: errno says why.
bool walker::follow_link(int fd, bool last, std::size_t end, int &links) noexcept {
    const refusal r = rules_.link(fd, st, dir_st_, last);
    if (r != refusal::none || ++links > max_links) {
        ::close(fd);
        return (r != refusal::none ? refuse(r) : fail(ELOOP)) == 0;
    }
    char *const rest = paths_->rest;
    char *const target = paths_->target;
    const ssize_t t = ::readlinkat(fd, "", target, PATH_MAX);
    const int err = errno;
    ::close(fd);
    if (t <= 0) return fail(t < 0 ? err : ENOENT) == 0;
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
bool walker::descend(int fd, const char *name) noexcept {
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
int walker::at_last(int fd, const char *name) noexcept {
    ::close(fd);
    if (purpose_ == purpose::configuration) return open_configuration(name);
    if (purpose_ == purpose::list_open) return 0;
    const refusal r = rules_.final(st, dir_st_.st_uid, class_of(dir_st_, rules_.ids.euid));
    if (r != refusal::none) {
        if (purpose_ == purpose::judge) judged.found = r;
        return refuse(r);
    }
    if (purpose_ == purpose::judge) return 0;  // it exists and is no link
    // Opening: open_last found a link here, and now there is none: replaced
    // meanwhile, so tried once more, a link no longer followed.
    const int again = open_last(name);
    return again == -2 ? fail(ELOOP) : again;
}

// The configuration file, judged before it is opened, so that no FIFO or
// device is ever opened, and again once open.
int walker::open_configuration(const char *name) noexcept {
    if (const refusal f = rules_.file(st); f != refusal::none) return refuse(f);
    const refusal r = rules_.final(st, dir_st_.st_uid, class_of(dir_st_, rules_.ids.euid));
    if (r != refusal::none) return refuse(r);
    const struct stat judged_st = st;
    // O_NONBLOCK: should a FIFO take the file's place, opening it must not wait for a writer.
    const int in = ::openat(dir_, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return errno == ELOOP ? refuse(refusal::kept_changing) : fail(errno);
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

// The last component opened for the caller: the descriptor, -1 (errno
// set), or -2 when it is a link, to be judged like the others.
int walker::open_last(const char *name) noexcept {
    const opened o = open_in(dir_, dir_st_, name, rules_, step_, st);
    examined = examined || o.examined;
    if (o.fd >= 0) {
        opened_ = true;
        return o.fd;
    }
    if (o.link) return -2;
    if (o.why != refusal::none) return refuse(o.why);
    return o.error == ENOENT ? fail(ENOENT) : fail(o.error);
}

// Opens the directory a walk starts from.
bool walker::enter(const char *where) noexcept {
    if (dir_ >= 0) ::close(dir_);
    dir_ = ::open(where, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0 || ::fstat(dir_, &dir_st_) != 0) return unstable() == 0;
    if (rules_.ids.secure && dir_st_.st_uid != 0) {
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

void walker::note_walked(const char *name) noexcept {
    const std::size_t n = std::strlen(name);
    const bool slash = walked_len_ > 0 && paths_->walked[walked_len_ - 1] != '/';
    if (walked_len_ + slash + n < PATH_MAX) {
        if (slash) paths_->walked[walked_len_++] = '/';
        std::memcpy(paths_->walked + walked_len_, name, n + 1);
        walked_len_ += n;
    }
    report_if_open();
}

void walker::report_if_open() noexcept {
    if (purpose_ == purpose::list_open && found != nullptr &&
        class_of(dir_st_, rules_.ids.euid) != directory_class::kept) {
        found(paths_->walked, found_data);
    }
}

int walker::fail(int err) noexcept {
    errno = err;
    return -1;
}

int walker::unstable() noexcept {
    const int err = errno;
    judged.stable = false;
    return fail(err);
}

int walker::refuse(refusal r) noexcept {
    why = r;
    errno = EACCES;
    return unstable();
}

}  // namespace kestav
