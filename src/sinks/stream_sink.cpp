// A line written to a standard stream, the host's, through its buffer.
#include "sinks/stream_sink.h"

#include "core/errno_kept.h"
#include "line/line_format.h"
#include "sinks/write_parts.h"

#include <cstddef>
#include <stdio_ext.h>
#include <sys/single_threaded.h>
#include <sys/uio.h>

namespace kestav {

namespace {

// The room a standard stream's buffer has left for fwrite to copy into
// without writing. These two fields are the ones putc's inline form in
// glibc's installed <bits/types/struct_FILE.h> reads, compiled into existing
// programs, so glibc keeps their place and meaning in every version. None
// on a line-buffered or unbuffered stream (glibc keeps the end at the
// buffer's start there), and none before the buffer exists.
std::size_t room_in_buffer(const std::FILE *stream) noexcept {
    const std::ptrdiff_t room = stream->_IO_write_end - stream->_IO_write_ptr;
    return room > 0 ? static_cast<std::size_t>(room) : 0;
}

std::int32_t copy_to_stream(std::FILE *stream, const char *line, std::size_t len) noexcept {
    return fwrite_unlocked(line, 1, len, stream) == len ? static_cast<std::int32_t>(len) : -1;
}

// A standard stream is the host's, with its buffer and its lock. A line that
// fits in the room left in the buffer is only copied there. Otherwise fwrite
// would write the buffer and the line's head and keep its tail, so a line of
// another process (a forked child logging) could land inside the line; and a
// signal handler without SA_RESTART would make its write fail and the C
// library drop what the buffer held. So the library writes what the buffer
// holds itself, with the stream's lock held and the thread's signals free,
// resuming after interruptions: then the line starts the empty buffer, or
// when it would not fit there (a line-buffered or unbuffered stream, or a
// line as large as the buffer), goes out in the same write. A buffer
// boundary thus always falls at the end of one of the library's lines.
__attribute__((noinline)) std::int32_t spill_to_stream(std::FILE *stream, const char *line,
                                                       std::size_t len) noexcept {
    const errno_kept kept;  // the write may fail
    // A stream without a descriptor (a memory or cookie stream the program
    // made its stdout) is written by its own functions, through stdio: no
    // other process writes to it.
    const int fd = fileno_unlocked(stream);
    if (fd < 0) return copy_to_stream(stream, line, len);
    const std::size_t held = __fpending(stream);
    if (held == 0) {
        // Nothing is held, so this writes nothing: it makes the buffer of a
        // stream not yet written to, as fwrite would.
        __overflow(stream, EOF);
        if (room_in_buffer(stream) >= len) return copy_to_stream(stream, line, len);
    }
    char *const start = stream->_IO_write_ptr - held;
    // The line waits in the emptied buffer when it fits there.
    const bool line_waits = stream->_IO_write_end - start >= static_cast<std::ptrdiff_t>(len);
    iovec parts[] = {{start, held}, {const_cast<char *>(line), line_waits ? 0 : len}};
    const std::size_t whole = held + parts[1].iov_len;
    const std::size_t written = write_parts(fd, parts, 2);
    // What the buffer held is out; after an error it is dropped, as the C
    // library drops it when its own write fails.
    __fpurge(stream);
    if (written == whole) {
        return line_waits ? copy_to_stream(stream, line, len) : static_cast<std::int32_t>(len);
    }
    if (written > held) {
        // The line's fragment ends a line of its own (the descriptor is the
        // host's: its flags are left alone).
        iovec newline[] = {{const_cast<char *>("\n"), 1}};
        write_parts(fd, newline, 1);
    }
    return -1;
}

}  // namespace

std::int32_t write_to_stream(std::FILE *stream, const message &m) noexcept {
    line_buffer buf;
    const formatted_line formatted = format_line(buf, m);
    if (formatted.len == 0) return 0;
    const char *const line = buf.data();
    const std::size_t len = formatted.len;
    // As fwrite does, the lock only when another thread may use the stream.
    const bool locked = !__libc_single_threaded;
    if (locked) flockfile(stream);
    const std::int32_t result = room_in_buffer(stream) >= len ? copy_to_stream(stream, line, len)
                                                              : spill_to_stream(stream, line, len);
    if (locked) funlockfile(stream);
    return result;
}

}  // namespace kestav
