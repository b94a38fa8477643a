// What the trust rules look at in a descriptor's file, and only that: a
// statx of the type, mode, owners, link count and inode, and for a directory
// its change time. Never a file's times: where the kernel keeps
// fine-grained times for a file whose times were asked for (multigrain
// timestamps), its next write would then stamp and journal its inode anew,
// which costs a line more than the look itself. Not installed.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace kestav {

enum class with_times : bool { no, yes };

// st's st_mode, st_uid, st_gid, st_nlink, st_ino, st_dev, and st_ctim when
// asked for; the other fields are left as they were. False: errno says why.
inline bool status_of(int fd, struct stat &st, with_times times = with_times::no) noexcept {
    struct statx x;
    const unsigned mask = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_NLINK |
                          STATX_INO | (times == with_times::yes ? STATX_CTIME : 0u);
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, mask, &x) != 0) return false;
    st.st_mode = x.stx_mode;
    st.st_uid = x.stx_uid;
    st.st_gid = x.stx_gid;
    st.st_nlink = x.stx_nlink;
    st.st_ino = x.stx_ino;
    st.st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
    if (times == with_times::yes) {
        st.st_ctim.tv_sec = x.stx_ctime.tv_sec;
        st.st_ctim.tv_nsec = x.stx_ctime.tv_nsec;
    }
    return true;
}

}  // namespace kestav
