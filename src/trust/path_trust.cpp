// The entry points of path_trust.h: the load's judgement, and the opens by
// it, through the walker (walker.h) or, where the judgement allows, the
// cheaper checks.
#include "trust/path_trust.h"

#include "trust/kept_directory.h"
#include "trust/status.h"
#include "trust/walker.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kestav {

namespace {

// check::last: opened without following a link there, then judged (one fstat).
// -2: the walk decides (a link, or something it says why it cannot be used).
int open_last_checked(const char *path, const path_trust &trust, const rules &r, int flags,
                      mode_t mode, refusal *why) noexcept {
    const int fd = ::open(path, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return errno == ENOENT ? -1 : -2;
    struct stat st;
    if (!status_of(fd, st)) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    if (S_ISLNK(st.st_mode)) {  // O_PATH opened the link itself
        ::close(fd);
        return -2;
    }
    const refusal refused = r.final(st, trust.directory_owner, trust.last_class);
    if (refused == refusal::none) return fd;
    ::close(fd);
    if (why != nullptr) *why = refused;
    errno = EACCES;
    return -1;
}

}  // namespace

path_trust judge_path(const char *path, refusal *found) noexcept {
    path_trust trust;
    const rules r = rules::of_process(false);
    walker w(purpose::judge, r, 0, 0);
    w.run(path);
    if (found != nullptr) *found = w.why != refusal::none ? w.why : w.judged.found;
    // A relative path is resolved from wherever the program is when it logs;
    // a privileged program's user may change what any path meets.
    const judgement &j = w.judged;
    if (path[0] != '/' || r.ids.secure || !j.stable ||
        (j.last_class != directory_class::kept && j.final_link)) {
        trust.how = path_trust::check::every;
    } else if (j.last_class != directory_class::kept) {
        trust.how = path_trust::check::last;
        trust.last_class = j.last_class;
        trust.directory_owner = j.directory_owner;
    }
    return trust;
}

int open_trusted(const char *path, const path_trust &trust, int flags, mode_t mode,
                 refusal *why) noexcept {
    if (trust.how == path_trust::check::none) return ::open(path, flags | O_CLOEXEC, mode);
    const rules r = rules::of_process(false);
    // Where anyone may rename, the walk refuses before anything is made.
    if (trust.how == path_trust::check::last && trust.last_class != directory_class::renamable) {
        const int fd = open_last_checked(path, trust, r, flags, mode, why);
        if (fd != -2) return fd;
    }
    // A file's line keeps its directory; a socket's look (O_PATH, once per
    // connection) walks.
    const bool kept = trust.how == path_trust::check::every && (flags & O_PATH) == 0;
    if (kept) {
        const int fd = open_in_kept(path, trust, r, last_step::of(r, flags, mode), why);
        if (fd != -2) return fd;
    }
    walker w(purpose::destination, r, flags, mode);
    const int fd = w.run(path);
    if (fd < 0 && why != nullptr) *why = w.why;
    if (fd >= 0 && kept) keep_directory(path, trust, w);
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
    w.found = found;
    w.found_data = data;
    const int saved = errno;
    w.run(path);
    errno = saved;
}

}  // namespace kestav
