// A destination's directory kept open once a walk judged it, so that a line
// opens only the last component, relative to it, with the checks of the
// walk's last step: the path is not walked again at every open. Not installed.
//
// At each use the kept descriptor must still be the directory judged: the
// same device and inode (a host's close-all or a reused number sends no line
// elsewhere), still linked (a tmp cleaner or a program that removes and
// makes it again), and unchanged since (its change time: a rename, a chmod,
// a chown, an entry added or removed). Whatever fails sends the line through
// a full walk, which keeps the new directory if it passes. A directory
// renamed away, or one above it, is never followed into its replacement;
// the walk judges the path again at least once a second all the same, so
// that a directory renamed aside, or a link on the way set to lead
// elsewhere, takes the lines again within that second. A path that meets a
// link is not kept: it is walked at every open.
#pragma once

#include "trust/last_step.h"
#include "trust/path_trust.h"
#include "trust/rules.h"
#include "trust/walker.h"

#include <cstdint>

namespace kestav {

// The path's last component opened in its kept directory: the descriptor, or
// -1 (errno set; EACCES and *why for a refusal); -2 when nothing usable is
// kept, or the last component is a link: the caller walks.
int open_in_kept(const char *path, const path_trust &trust, const rules &r, const last_step &step,
                 refusal *why) noexcept;

// After w opened path for trust's row: w's directory kept for the row,
// unless another thread is keeping one for it at the moment.
void keep_directory(const char *path, const path_trust &trust, walker &w) noexcept;

// Each load numbers its rows' kept directories afresh: what an earlier load
// kept is no longer used, and replaced as its rows are walked.
std::uint32_t next_kept_generation() noexcept;

// By the final release: every kept directory given up.
void release_kept_directories() noexcept;

}  // namespace kestav
