// The last step of an open (last_step.h).
#include "trust/last_step.h"

#include "trust/status.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kestav {

namespace {

// Why the name could not be opened: a link (some kernels say EACCES for one
// under O_NOFOLLOW), what the rules refuse (said as such rather than as the
// system's error), or the error itself.
opened failed(int dir, const struct stat &dir_st, const char *name, const rules &r,
              const last_step &step, int err, struct stat &st) noexcept {
    opened o;
    o.error = err;
    if (err == ENOENT) {
        if (step.creates_none) o.why = refusal::creates_none;
        return o;
    }
    const int fd = ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return o;
    const bool looked = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!looked) return o;
    o.examined = true;
    if (S_ISLNK(st.st_mode)) {
        o.link = true;
    } else {
        o.why = r.final(st, dir_st.st_uid, class_of(dir_st, r.ids.euid));
    }
    return o;
}

}  // namespace

last_step last_step::of(const rules &r, int flags, mode_t mode) noexcept {
    last_step s{flags, mode, false};
    if (r.ids.secure) {
        s.mode &= 0644;
        if (r.ids.euid != 0 && (flags & O_CREAT)) {
            s.flags &= ~O_CREAT;
            s.creates_none = true;
        }
    }
    return s;
}

opened open_in(int dir, const struct stat &dir_st, const char *name, const rules &r,
               const last_step &step, struct stat &st) noexcept {
    const int fd = ::openat(dir, name, step.flags | O_NOFOLLOW | O_CLOEXEC, step.mode);
    if (fd < 0) {
        if (errno == ELOOP) return opened{-1, true};
        return failed(dir, dir_st, name, r, step, errno, st);
    }
    opened o;
    // In a directory only root and the effective user may change, what it
    // holds is theirs: nothing to look at, but for a privileged program
    // (root's files only) and an O_PATH open (which opens a link itself).
    if (class_of(dir_st, r.ids.euid) == directory_class::kept && !r.ids.secure &&
        (step.flags & O_PATH) == 0) {
        o.fd = fd;
        return o;
    }
    if (!status_of(fd, st)) {
        o.error = errno;
        ::close(fd);
        return o;
    }
    o.examined = true;
    if (S_ISLNK(st.st_mode)) {  // O_PATH opens the link itself
        ::close(fd);
        o.link = true;
        return o;
    }
    o.why = r.final(st, dir_st.st_uid, class_of(dir_st, r.ids.euid));
    if (o.why != refusal::none) {
        ::close(fd);
        return o;
    }
    o.fd = fd;
    return o;
}

}  // namespace kestav
