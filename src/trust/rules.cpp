// The rules of rules.h.
#include "trust/rules.h"

#include <linux/magic.h>
#include <sys/vfs.h>

namespace kestav {

namespace {

// What a directory others may change may hold and still be used, a file or
// a directory: what root, the effective user or the directory's owner made
// (who may change it anyway).
bool made_by_trusted(uid_t owner, uid_t directory_owner, const process_ids &ids) noexcept {
    return trusted_owner(owner, ids) || owner == directory_owner;
}

// After the rules of what it holds: a directory anyone may rename in is
// refused whatever it holds.
refusal unless_renamable(refusal r, directory_class in) noexcept {
    if (r == refusal::none && in == directory_class::renamable) return refusal::renamable_directory;
    return r;
}

// A link of /proc (/proc/self, /proc/thread-self, /proc/*/fd/*, */cwd,
// */root, which /dev/fd leads to): root's, but what it leads to is the
// process's, which the user who ran it chose.
bool on_proc(int fd) noexcept {
    struct statfs fs;
    return ::fstatfs(fd, &fs) != 0 || fs.f_type == PROC_SUPER_MAGIC;
}

}  // namespace

directory_class class_of(const struct stat &dir, uid_t euid) noexcept {
    const bool sticky = (dir.st_mode & S_ISVTX) != 0;
    if (dir.st_mode & S_IWOTH) return sticky ? directory_class::shared : directory_class::renamable;
    if (dir.st_mode & S_IWGRP) return sticky ? directory_class::shared : directory_class::narrowed;
    if (dir.st_uid != 0 && dir.st_uid != euid) return directory_class::narrowed;
    return directory_class::kept;
}

refusal rules::link(int link_fd, const struct stat &st, const struct stat &dir,
                    bool last) const noexcept {
    if (ids.secure) {
        if (st.st_uid != 0) return refusal::not_root_link;
        if (on_proc(link_fd)) return refusal::magic_link;
        return unless_renamable(refusal::none, class_of(dir, ids.euid));
    }
    if (configuration && !trusted_owner(st.st_uid, ids)) {
        return last ? refusal::foreign_link : refusal::foreign_directory_link;
    }
    const directory_class in = class_of(dir, ids.euid);
    if (in != directory_class::kept && !trusted_owner(st.st_uid, ids)) {
        return refusal::planted_link;
    }
    return unless_renamable(refusal::none, in);
}

refusal rules::directory(const struct stat &st, const struct stat &dir) const noexcept {
    const directory_class in = class_of(dir, ids.euid);
    if (ids.secure) {
        return st.st_uid == 0 ? unless_renamable(refusal::none, in) : refusal::not_root_directory;
    }
    // What another user put, or renamed, there: only root's, the effective
    // user's and the directory owner's are entered.
    if (in != directory_class::kept && !made_by_trusted(st.st_uid, dir.st_uid, ids)) {
        return refusal::planted_directory;
    }
    return unless_renamable(refusal::none, in);
}

refusal rules::final(const struct stat &st, uid_t directory_owner,
                     directory_class in) const noexcept {
    if (S_ISDIR(st.st_mode)) return refusal::none;  // never written: opening it fails
    if (ids.secure && st.st_uid != 0) return refusal::not_root_owned;
    if (in == directory_class::kept) return refusal::none;
    if (!S_ISREG(st.st_mode)) {
        // A FIFO or socket takes root's lines wherever its owner reads them.
        if (!trusted_owner(st.st_uid, ids)) return refusal::planted_file;
    } else {
        if (!made_by_trusted(st.st_uid, directory_owner, ids)) return refusal::planted_file;
        if (st.st_nlink > 1) return refusal::shared_hard_links;
    }
    return unless_renamable(refusal::none, in);
}

refusal rules::file(const struct stat &st) const noexcept {
    if (!S_ISREG(st.st_mode)) return refusal::not_regular;
    if (st.st_uid != 0 && (ids.secure || st.st_uid != ids.euid)) {
        return ids.secure ? refusal::not_root_owned : refusal::foreign_owner;
    }
    if (st.st_mode & S_IWOTH) return refusal::writable_by_others;
    if (st.st_nlink > 1) return refusal::hard_links;
    if ((st.st_mode & S_IWGRP) && st.st_gid != 0) {
        if (st.st_gid != ids.egid) return refusal::foreign_group;
        if (ids.secure) return refusal::group_not_root;
    }
    return refusal::none;
}

}  // namespace kestav
