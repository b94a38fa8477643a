// Who may steer a destination's path: the rule for sticky directories that
// others may write to (/tmp, /var/tmp, /dev/shm), applied by the library
// itself whatever fs.protected_symlinks, _fifos and _regular say. Not installed.
//
// In such a directory another user may have planted what a path names. A
// symbolic link or a directory there is followed only when it belongs to the
// effective user or to the directory's owner; a FIFO, regular file or socket
// there is used only when it belongs to one of them (and for these, a sticky
// directory writable by its group counts too). Elsewhere paths are resolved
// as the system does.
#pragma once

#include <cstdint>
#include <sys/types.h>

namespace kestav {

// How a path is opened, decided when the configuration loads (judge_path),
// so that a path that meets no such directory costs no system call more.
struct path_trust {
    enum class check : std::uint8_t {
        none,  // no such directory on the way: opened as it is
        // Only the last component is in such a directory, and everything before
        // it can change only by its owners: opened without following a link
        // there, then its owner is looked at (one fstat).
        last,
        every,  // walked component by component, each judged
    };
    check how = check::none;
    uid_t directory_owner = 0;  // of the last component's directory, for check::last
};

// A row's destination as its writer gets it: the configured text, copied
// out of the table, and how the load judged it.
struct trusted_path {
    const char *path;
    path_trust trust;
};

// Looks at the path as it is now. A path that cannot be looked at in full (a
// directory missing, not searchable) and a relative one (the working
// directory may change) are walked at every open.
path_trust judge_path(const char *path) noexcept;

// open(2) of path with flags and mode (O_CREAT allowed, also O_PATH), by the
// rule above; -1 with errno set when it fails, EACCES for what another user
// planted.
int open_trusted(const char *path, const path_trust &trust, int flags, mode_t mode) noexcept;

}  // namespace kestav
