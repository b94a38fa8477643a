// The first destination that could not be opened since the load, said once
// on standard error, so that lines lost to a planted path, a privilege drop
// or a chroot are not mistaken for filtered ones. Not installed.
#pragma once

#include "core/message.h"
#include "trust/refusals.h"

namespace kestav {

// Says, unless a failure was said since the last load, which destination of
// which module `writer` could not open and why: `why` when a rule refused
// it, else the error err. errno is left as it was.
// A privileged program says the configuration's line (config_line) and the
// reason, never the configuration's text: the module's name and the path
// are not the user's who runs it to read.
void say_open_failure(const char *writer, const message &m, const char *path, refusal why, int err,
                      int config_line = 0) noexcept;

// By each load: the next failure is said again.
void open_failures_unsaid() noexcept;

}  // namespace kestav
