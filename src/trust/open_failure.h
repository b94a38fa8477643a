// The first destination that could not be reached since the load, said once
// on standard error, so that lines lost to a planted path, a privilege drop,
// a chroot or a logger that is not there are not mistaken for filtered ones.
// Where standard error goes nowhere (closed, or /dev/null), the same words
// also go to the system logger as one record. Not installed.
#pragma once

#include "core/message.h"
#include "trust/refusals.h"

namespace kestav {

// Says, unless a failure was said since the last load, which destination of
// which module `writer` could not reach and why: `why` when a rule refused
// it, else the error err. errno is left as it was.
// A privileged program says the configuration's line (config_line) and the
// reason, never the configuration's text: the module's name and the path
// are not the user's who runs it to read.
void say_open_failure(const char *writer, const message &m, const char *path, refusal why, int err,
                      int config_line = 0) noexcept;

// The same for a failure that no error number names: `words` after the path.
void say_failure_in_words(const char *writer, const message &m, const char *path, const char *words,
                          int config_line = 0) noexcept;

// By each load: the next failure is said again.
void open_failures_unsaid() noexcept;

}  // namespace kestav
