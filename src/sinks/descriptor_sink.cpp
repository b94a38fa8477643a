// A line written to a descriptor in one write.
#include "sinks/descriptor_sink.h"

#include "core/errno_kept.h"
#include "line/line_format.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestav {

namespace {

// The fragment a write left ends a line of its own, so that no later line,
// of this process or another, continues it: in a file its last byte is
// rewritten as a newline (those bytes are this call's, whatever others
// appended since); where there are no positions, a newline is added.
// Nothing more can be done when this fails: the call is negative either way.
void end_fragment(int fd) noexcept {
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end < 0) {
        [[maybe_unused]] const ssize_t n = ::write(fd, "\n", 1);
        return;
    }
    // On a descriptor that appends, pwrite appends too.
    const int flags = ::fcntl(fd, F_GETFL);
    if (end > 0 && flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_APPEND) == 0) {
        [[maybe_unused]] const ssize_t n = ::pwrite(fd, "\n", 1, end - 1);
    }
}

// One write: among other appenders to a file the line stays whole, and a
// pipe takes a line of up to PIPE_BUF bytes whole or not at all. A pipe could
// take a longer line only in part, so it is refused. The descriptor does not
// block: a full pipe refuses the line at once.
std::int32_t write_text_to_descriptor(int fd, const char *line, std::size_t len) noexcept {
    const errno_kept kept;
    if (len > PIPE_BUF) {
        struct stat st;
        if (::fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode)) return -1;
    }
    ssize_t n;
    do {
        n = ::write(fd, line, len);
    } while (n < 0 && errno == EINTR);  // nothing was written
    if (n == static_cast<ssize_t>(len)) return static_cast<std::int32_t>(len);
    if (n > 0) end_fragment(fd);
    return -1;
}

}  // namespace

std::int32_t write_to_descriptor(int fd, const message &m) noexcept {
    line_buffer buf;
    const formatted_line line = format_line(buf, m);
    return line.len != 0 ? write_text_to_descriptor(fd, buf.data(), line.len) : 0;
}

}  // namespace kestav
