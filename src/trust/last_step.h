// The last step of every open of a destination: the last component opened
// in the directory that holds it, held open, never through a link, and
// judged once open. Shared by the walker and by the kept directory. Not
// installed.
#pragma once

#include "trust/refusals.h"
#include "trust/rules.h"

#include <sys/stat.h>
#include <sys/types.h>

namespace kestav {

// The caller's flags and mode as the process may use them. A privileged
// program creates its files 0644 at most, whatever the umask of the user
// who runs it (0644 & ~umask: tighter when the umask removes more), and
// creates none when its effective user is not root.
struct last_step {
    int flags;
    mode_t mode;
    bool creates_none;  // O_CREAT was asked for and taken away

    static last_step of(const rules &r, int flags, mode_t mode) noexcept;
};

// What open_in found.
struct opened {
    int fd = -1;        // >= 0: opened and judged
    bool link = false;  // the name is a link: the walk judges and follows it
    refusal why = refusal::none;
    int error = 0;          // errno when fd < 0 and neither of the above
    bool examined = false;  // st is what the name held
};

// Opens name in dir (status dir_st) by step, and judges what it opened by
// the rules.
opened open_in(int dir, const struct stat &dir_st, const char *name, const rules &r,
               const last_step &step, struct stat &st) noexcept;

}  // namespace kestav
