// Appends a line to a file destination.
#include "sinks/file_sink.h"

#include "core/errno_kept.h"
#include "sinks/descriptor_sink.h"
#include "trust/open_failure.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestav {

std::int32_t write_to_file(const trusted_path &to, bool passes, const message &m) noexcept {
    // The caller's errno, for "%m" and on return, whatever the open does to it.
    const errno_kept kept;
    std::int32_t result = 0;
    // A dropped message only has to leave the file existing: one look
    // suffices when something is there already (a FIFO or a device is then
    // not opened either), and the open below creates it when nothing is.
    // access is the cheapest look; when it fails for any reason, the open decides.
    if (passes || ::access(to.path, F_OK) != 0) {
        // Write-only, so that the library is never a FIFO's reader; non-blocking,
        // so that neither a FIFO nor a device makes the call wait.
        refusal why = refusal::none;
        const int fd = open_trusted(to.path, to.trust,
                                    O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY, 0666,
                                    &why);
        // ENXIO: a FIFO nobody reads yet (a reader that comes and goes), or
        // a socket in the file's place, which takes the line below.
        if (fd < 0 && errno != ENXIO) {
            say_open_failure("write_to_file", m, to.path, why, errno, to.trust.config_line);
        }
        if (fd >= 0) {
            if (passes) {
                kept.put_back();
                result = write_to_descriptor(fd, m);
            }
            // EINTR: on Linux the descriptor is closed all the same, after the line.
            if (::close(fd) != 0 && errno != EINTR && result > 0) result = -1;
        } else if (struct stat st;
                   passes && errno == ENXIO && ::stat(to.path, &st) == 0 && S_ISSOCK(st.st_mode)) {
            // A socket where the file was (a logger that started after the
            // program, in the file's place): the kind's row names who takes the line.
            result = found_socket;
        }
    }
    return result;
}

}  // namespace kestav
