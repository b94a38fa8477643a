// Writing gathered parts whole to a descriptor. Not installed.
#pragma once

#include <cerrno>
#include <cstddef>
#include <sys/uio.h>

namespace kestav {

// The parts in order, written whole: resumed after a signal that
// interrupted the write (a handler without SA_RESTART) and after a partial
// write. The parts are consumed. The count written, short of the whole only
// on an error.
inline std::size_t write_parts(int fd, iovec *parts, int count) noexcept {
    std::size_t written = 0;
    for (;;) {
        while (count > 0 && parts->iov_len == 0) {
            ++parts;
            --count;
        }
        if (count == 0) return written;
        const ssize_t n = ::writev(fd, parts, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return written;
        written += static_cast<std::size_t>(n);
        for (auto left = static_cast<std::size_t>(n); left != 0;) {
            const std::size_t step = left < parts->iov_len ? left : parts->iov_len;
            parts->iov_base = static_cast<char *>(parts->iov_base) + step;
            parts->iov_len -= step;
            left -= step;
            if (parts->iov_len == 0) {
                ++parts;
                --count;
            }
        }
    }
}

}  // namespace kestav
