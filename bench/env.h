// What the benchmark programs need around the library: exclusive use of the
// fixed configuration path, a scratch directory, and stdout on /dev/null.
#pragma once

#include <string>

namespace kb {

// Takes the configuration-path lock (the one the tests take), moves any
// existing /tmp/kestav.conf aside and creates a scratch directory. Everything
// is put back at exit, also after SIGINT or SIGTERM.
void claim_environment();

// Replaces /tmp/kestav.conf (atomically, mode 0644).
void write_config(const std::string &text);

// The scratch directory, beside the program, so that no directory others
// may write to leads to it (removed at exit with the files named through it).
std::string scratch_file(const char *name);
// A file in a directory of the program's own in /tmp (removed at exit).
std::string below_shared_file(const char *name);
// A file directly in /tmp, a sticky directory that every user may write to
// (removed at exit).
std::string shared_file(const char *name);

// base/name, the directories of name made (0755) where missing: for /tmp or
// /var/tmp in a directory of the program's own there ("a/b/app.log" makes
// /tmp/kestav-bench-PID/a/b). All removed at exit.
std::string file_below(const std::string &base, const char *name);

// Points file descriptor 1 at /dev/null and returns a descriptor for the
// original standard output, so results can still be printed.
int divert_stdout();

}  // namespace kb
