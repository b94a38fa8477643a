// Who the process is, as the trust rules see it: whether it runs privileged
// (AT_SECURE) and its effective ids. Read once, by the first look and again
// by each load, never per line: they change in a running process only by a
// privilege drop (setuid and the like), which the rules then see from the
// next load on (kestav_init, or SIGUSR2). Not installed.
#pragma once

#include <sys/types.h>

namespace kestav {

struct process_ids {
    bool secure = false;  // AT_SECURE: set-user-ID, set-group-ID or file capabilities
    uid_t euid = 0;
    gid_t egid = 0;
};

// The ids last read; read now if they never were.
process_ids current_ids() noexcept;

// Reads them again (each load, under the writers' lock).
void read_process_ids() noexcept;

// The name the process goes by in the system logger's records: argv[0]'s
// last component, or for a privileged program, whose invoker chose argv[0],
// the executable's (/proc/self/exe), read by the first load.
const char *program_name() noexcept;

}  // namespace kestav
