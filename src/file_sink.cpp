// Appends a line to a file destination.
#include "file_sink.h"

#include <fcntl.h>
#include <unistd.h>

namespace kestav {

std::int32_t write_to_file(const char *path, bool passes, const message &m) noexcept {
    // A dropped message only has to leave the file existing: one look
    // suffices when something is there already (a FIFO or a device is then
    // not opened either), and the open below creates it when nothing is.
    // access is the cheapest look; when it fails for any reason, the open decides.
    if (!passes && ::access(path, F_OK) == 0) return 0;
    // What "a+" opens, plus close-on-exec.
    const int fd = ::open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return 0;
    std::int32_t result = 0;
    if (passes) {
        result = write_line(line_sink{nullptr, fd}, m.file, m.line, m.module, m.submodule, m.level,
                            m.format, *m.args);
    }
    if (::close(fd) != 0 && result > 0) result = -1;
    return result;
}

}  // namespace kestav
