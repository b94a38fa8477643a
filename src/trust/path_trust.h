// Who may steer a path the library opens, a destination's or the
// configuration's: one walker and one set of rules (rules.h), applied by the
// library itself whatever fs.protected_symlinks, _fifos, _regular and
// _hardlinks say. Not installed.
//
// Trust in a directory is trust in everyone who can change it. Where others
// may only add entries (writable by all with the sticky bit, or sticky and
// writable by its group: /tmp, /var/tmp, /dev/shm), a link, a FIFO or a
// socket is used only when it belongs to root or to the effective user, a
// directory or a file also when it belongs to the directory's owner. Where
// some other users may rename (writable by its group without the sticky
// bit, or owned by another user), a link, a FIFO or a socket is used only
// when it belongs to root or to the effective user. In both, a regular file
// with more than one name is not used. A directory writable by all without
// the sticky bit, anywhere on the path, is refused: anyone may rename what
// it holds. Elsewhere paths are resolved as the system does.
//
// A privileged program (AT_SECURE: set-user-ID, set-group-ID or file
// capabilities) trusts root alone: every link, directory and the file on the
// way must be root's, no link of /proc or /dev/fd is followed, a relative
// path is refused, a file it creates is 0644 at most, and it creates none
// when its effective user is not root.
#pragma once

#include "trust/refusals.h"
#include "trust/rules.h"

#include <cstdint>
#include <cstdio>
#include <sys/stat.h>
#include <sys/types.h>

namespace kestav {

// How a destination's path is opened, decided when the configuration loads
// (judge_path), so that a path that meets no such directory costs no system
// call more.
struct path_trust {
    enum class check : std::uint8_t {
        none,  // no such directory on the way: opened as it is
        // Only the last component lies in such a directory, and nothing before
        // it can change but by its owners: opened without following a link
        // there, then its owner and links are looked at (one fstat).
        last,
        every,  // walked component by component, each judged
    };
    check how = check::none;
    // Of the last component's directory, for check::last (most often /tmp's).
    uid_t directory_owner = 0;
    directory_class last_class = directory_class::shared;
    // The configuration's line that names the destination: what a privileged
    // program's diagnostics say instead of the configuration's text.
    std::int32_t config_line = 0;
    // check::every: the row's kept directory (kept_directory.h), from 1; 0
    // for none. A directory kept for another load's rows is not used.
    std::uint8_t kept_slot = 0;
    std::uint32_t kept_generation = 0;
};

// A row's destination as its writer gets it: the configured text, copied
// out of the table, and how the load judged it.
struct trusted_path {
    const char *path;
    path_trust trust;
};

// Looks at the path as it is now. A path that cannot be looked at in full (a
// directory missing, not searchable), one with anything but its last
// component in a directory others may change (that can be replaced after
// the load), a relative one (the working directory may change) and any path
// of a privileged program are walked at every open. *found (when given) is
// what the rules refuse in the path as it is now, if anything.
path_trust judge_path(const char *path, refusal *found = nullptr) noexcept;

// open(2) of path with flags and mode (O_CREAT allowed, also O_PATH), by the
// rules above; -1 with errno set when it fails, EACCES for what the rules
// refuse, and then *why (when given) says which rule.
int open_trusted(const char *path, const path_trust &trust, int flags, mode_t mode,
                 refusal *why = nullptr) noexcept;

// The name through /proc of a descriptor held open (O_PATH by open_trusted),
// for a call that takes a path: what it names can no longer be replaced.
class held_path {
public:
    const char *of(int fd) noexcept {
        std::snprintf(text_, sizeof text_, "/proc/self/fd/%d", fd);
        return text_;
    }

private:
    char text_[32];
};

// What open_judged found.
struct walk_verdict {
    refusal why = refusal::none;
    int error = 0;        // errno when it could not be opened at all (ENOENT: there is none)
    bool judged = false;  // st is the file judged, or what was refused
    struct stat st {};
};

// The configuration file: walked by the rules above and the configuration's
// own (every link on the way is root's or the effective user's; the file is
// a regular one with one name, owned by root or the effective user, writable
// by no other user and by no group but root's or the effective group), the
// file judged before it is opened, read-only and without blocking, and
// judged again once open. The descriptor, or -1 with v saying why.
int open_judged(const char *path, walk_verdict &v) noexcept;

// Calls found(directory) for each directory on the way to path (after its
// links) that others may change, as kestav-check warns of them. Stops at
// the first component it cannot look at.
void directories_open_to_others(const char *path, void (*found)(const char *dir, void *data),
                                void *data) noexcept;

}  // namespace kestav
