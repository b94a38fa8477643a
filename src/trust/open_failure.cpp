// Saying once per load that a destination could not be reached.
#include "trust/open_failure.h"

#include "core/errno_kept.h"
#include "core/error_text.h"
#include "core/state.h"
#include "line/time_stamp.h"
#include "trust/process_ids.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestav {

namespace {

// Set by the first failure said since the load. A call that began before a
// load may say its failure after it: that then stands for the new load's.
std::atomic<bool> g_said{false};

// Standard error reaches nobody: closed, or /dev/null (a daemon's, or a
// session child's). A pipe that its reader throws away cannot be told.
bool stderr_goes_nowhere() noexcept {
    struct stat st;
    if (::fstat(STDERR_FILENO, &st) != 0) return errno == EBADF;
    return S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
}

// The notice as one record to the system logger, facility user, priority
// warning, in the form syslog(3) sends; nothing when no logger listens, and
// never a wait for one that reads nothing.
void tell_system_logger(const char *words, int len) noexcept {
    time_stamp();  // this thread's stamp now, for record_stamp
    char record[1200];
    const int n = std::snprintf(record, sizeof record, "<%d>%s %s[%ld]: %.*s", 8 | 4,
                                record_stamp(), program_name(), static_cast<long>(::getpid()), len,
                                words);
    if (n <= 0) return;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const sockaddr_un to{AF_UNIX, "/dev/log"};
    ::sendto(fd, record, static_cast<std::size_t>(n) < sizeof record ? n : sizeof record - 1,
             MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    ::close(fd);
}

// The words of a failure, "\n" before and after them, on stderr, written as
// the load's diagnostics are, under no library lock; a long path gives up its
// middle (diagnostic_buffer). Where stderr goes nowhere, to the system
// logger too.
void say(const char *writer, const message &m, const char *path, const char *reason,
         const char *between, int config_line) noexcept {
    diagnostic_buffer out;
    if (current_ids().secure) {
        char where[48] = "the configuration";
        if (config_line > 0)
            std::snprintf(where, sizeof where, "line %d of the configuration", config_line);
        out.add_formatted("\n%s*** %s: the destination%s%s\n", writer, where, between, reason);
    } else {
        out.add_formatted("\n%s*** module %s: %s%s%s\n", writer, m.module, path, between, reason);
    }
    if (out.size() > 2 && stderr_goes_nowhere())
        tell_system_logger(out.text() + 1, static_cast<int>(out.size() - 2));
    out.write_out();
}

bool first_since_the_load() noexcept {
    return !g_said.load(std::memory_order_relaxed) && !g_said.exchange(true);
}

}  // namespace

void say_open_failure(const char *writer, const message &m, const char *path, refusal why, int err,
                      int config_line) noexcept {
    if (!first_since_the_load()) return;
    const errno_kept kept;
    const cancellation_off cancellation;
    const error_text error(err);
    if (why != refusal::none) say(writer, m, path, refusal_of(why).words, " ", config_line);
    else say(writer, m, path, error.text, ": ", config_line);
}

void say_failure_in_words(const char *writer, const message &m, const char *path, const char *words,
                          int config_line) noexcept {
    if (!first_since_the_load()) return;
    const errno_kept kept;
    const cancellation_off cancellation;
    say(writer, m, path, words, ": ", config_line);
}

void open_failures_unsaid() noexcept { g_said.store(false, std::memory_order_relaxed); }

}  // namespace kestav
