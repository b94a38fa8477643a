// Formats one log line and hands it to the system in one call.
#include "line/line_writer.h"

#include "core/errno_kept.h"
#include "line/line_text.h"
#include "table/module_table.h"
#include "line/plain_format.h"
#include "line/printf_bound.h"
#include "line/time_stamp.h"
#include "sinks/write_parts.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <stdio_ext.h>
#include <sys/single_threaded.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kestav {

namespace {

text_span text_of(const char *s) noexcept { return {s, std::strlen(s)}; }
// What printf's %s shows for a null pointer.
text_span text_or_null(const char *s) noexcept { return text_of(s != nullptr ? s : "(null)"); }

char *put(char *out, text_span t) noexcept {
    std::memcpy(out, t.text, t.len);
    return out + t.len;
}

template <std::size_t N>
char *put(char *out, const char (&lit)[N]) noexcept {
    std::memcpy(out, lit, N - 1);
    return out + N - 1;
}

// "[stamp] LEVEL:(file,line) module[.submodule]: ", the part before the message.
class line_header {
public:
    // The line number's digits go to `digits`, the caller's: an object that
    // pointed into itself would be kept in memory, not in registers.
    line_header(const message &m, char (&digits)[24]) noexcept
        : stamp_(time_stamp()),
          level_(text_or_null(level_name(m.level))),
          file_(measure(m.file != nullptr ? m.file : "(null)")),
          line_(signed_decimal(m.line, digits)),
          module_(text_of(m.module)),
          submodule_(m.submodule != nullptr ? measure(m.submodule) : line_text{{"", 0}, 0}),
          has_submodule_(m.submodule != nullptr),
          size_(1 + stamp_.len + 2 + level_.len + 2 + file_.span.len + file_.grows + 1 + line_.len +
                2 + module_.len +
                (has_submodule_ ? 1 + submodule_.span.len + submodule_.grows : 0) + 2) {}
    line_header(const line_header &) = delete;
    line_header &operator=(const line_header &) = delete;

    std::size_t size() const noexcept { return size_; }
    std::size_t stamp_len() const noexcept { return stamp_.len; }

    // The source file and sub-module names as the line shows them (the
    // module's name, from the configuration, holds no byte the line rewrites).
    void put_at(char *p) const noexcept {
        p = put(p, "[");
        p = put(p, stamp_);
        p = put(p, "] ");
        p = put(p, level_);
        p = put(p, ":(");
        p = put(p, file_);
        p = put(p, ",");
        p = put(p, line_);
        p = put(p, ") ");
        p = put(p, module_);
        if (has_submodule_) {
            p = put(p, ".");
            p = put(p, submodule_);
        }
        put(p, ": ");
    }

private:
    text_span stamp_, level_;
    line_text file_;
    text_span line_, module_;
    line_text submodule_;
    bool has_submodule_;
    std::size_t size_;
};

// Most lines fit on the stack; longer ones take exactly the heap they need.
class line_buffer {
public:
    line_buffer() noexcept = default;
    line_buffer(const line_buffer &) = delete;
    line_buffer &operator=(const line_buffer &) = delete;
    ~line_buffer() {
        if (data_ != stack_) std::free(data_);
    }

    char *data() noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

    // At least `size` bytes in the fresh buffer; false when the heap has none.
    bool reserve(std::size_t size) noexcept {
        if (size <= size_) return true;
        const errno_kept kept;  // ENOMEM
        data_ = static_cast<char *>(std::malloc(size));
        size_ = size;
        return data_ != nullptr;
    }
    // Exactly `size` bytes, the first `keep` copied over; false when the
    // heap has none (the buffer is then gone).
    bool grow_keeping(std::size_t size, std::size_t keep) noexcept {
        const errno_kept kept;  // ENOMEM
        char *bigger = static_cast<char *>(std::malloc(size));
        if (bigger != nullptr) std::memcpy(bigger, data_, keep);
        if (data_ != stack_) std::free(data_);
        data_ = bigger;
        size_ = size;
        return bigger != nullptr;
    }

    // The message of `len` bytes after the first `header_len` copied as the
    // line shows it (line_text.h), `grows` bytes longer, into a buffer of
    // exactly the line's size; false when the heap has no room for it (the
    // buffer is then gone). For a message vsnprintf formatted: the writer's
    // own formatting applies the rule as it writes.
    __attribute__((noinline, cold)) bool rewrite_message(std::size_t header_len, std::size_t len,
                                                         std::size_t grows) noexcept {
        const errno_kept kept;  // ENOMEM
        const std::size_t size = header_len + len + grows + 1;
        char *bigger = static_cast<char *>(std::malloc(size));
        if (bigger != nullptr) {
            std::memcpy(bigger, data_, header_len);
            rule::put_rewriting(bigger + header_len, {data_ + header_len, len});
        }
        if (data_ != stack_) std::free(data_);
        data_ = bigger;
        size_ = size;
        return bigger != nullptr;
    }

private:
    char stack_[4096];
    char *data_ = stack_;
    std::size_t size_ = sizeof stack_;
};

// The longest line the result can count, newline included.
constexpr std::size_t longest_line = INT32_MAX;

// The message through vsnprintf, into a buffer grown first to the most it
// can print (printf_bound), so that vsnprintf never runs out of room; for a
// format printf_bound does not know, into the room left and again into a
// grown buffer when it did not fit. Then cut at its first NUL (a "%c" of 0)
// and rewritten as the line shows it. Returns its length in the line, or -1
// when it cannot be formatted, would make the line too long for the result,
// or the heap has no room for it.
__attribute__((noinline)) long put_printf(line_buffer &buf, std::size_t header_len,
                                          const char *format, std::va_list args,
                                          std::va_list *again) noexcept {
    std::size_t bound;
    {
        std::va_list measured;
        va_copy(measured, args);
        bound = printf_bound(format, &measured);
        va_end(measured);
    }
    // Room for the message and the terminator vsnprintf writes where '\n' goes.
    if (bound != no_bound && header_len + bound + 2 > buf.size() &&
        !buf.grow_keeping(header_len + bound + 2, header_len))
        return -1;
    const std::size_t room = buf.size() - header_len - 1;
    long n;
    {
        const errno_kept kept;  // EOVERFLOW, EILSEQ
        n = std::vsnprintf(buf.data() + header_len, room, format, args);
    }
    if (n < 0 || header_len + static_cast<std::size_t>(n) + 1 > longest_line) return -1;
    if (const std::size_t total = header_len + static_cast<std::size_t>(n) + 1;
        total + 1 > buf.size()) {
        if (!buf.grow_keeping(total + 1, header_len)) return -1;
        const errno_kept kept;
        std::vsnprintf(buf.data() + header_len, static_cast<std::size_t>(n) + 1, format, *again);
    }
    const std::size_t len = strnlen(buf.data() + header_len, static_cast<std::size_t>(n));
    const std::size_t grows = added_in({buf.data() + header_len, len});
    if (grows == 0) return static_cast<long>(len);
    if (header_len + len + grows + 1 > longest_line || !buf.rewrite_message(header_len, len, grows))
        return -1;
    return static_cast<long>(len + grows);
}

// A plain message longer than the buffer's room: `first`, the piece that did
// not fit after the `written` bytes before it, and the rest of `walk` are
// measured, the buffer grows once to the line's size, and the pieces are
// copied. The pieces after `first` are kept as measured, a few of them (in
// practice, every one); a message of more pieces is walked again from
// `again`. Returns the message's length in the line, or -1 as put_message.
__attribute__((noinline, cold)) long put_long_plain(line_buffer &buf, std::size_t header_len,
                                                    std::size_t written, line_text first,
                                                    plain_walk &walk, const char *format,
                                                    std::va_list args,
                                                    std::va_list *again) noexcept {
    struct kept_piece {
        line_text text;
        char digits[24];
    };
    kept_piece kept[16];
    std::size_t count = 0, seen = 0;
    std::size_t len = written + first.span.len + first.grows;
    for (kept_piece spare;;) {
        kept_piece &k = count < std::size(kept) ? kept[count] : spare;
        const step s = walk.next(k.text, k.digits);
        if (s == step::other) return put_printf(buf, header_len, format, args, again);
        if (s == step::end) break;
        len += k.text.span.len + k.text.grows;
        if (count < std::size(kept)) ++count;
        ++seen;
    }
    if (header_len + len + 1 > longest_line ||
        !buf.grow_keeping(header_len + len + 1, header_len + written))
        return -1;
    char *p = buf.data() + header_len;
    if (seen == count) {
        p = put(p + written, first);
        for (std::size_t i = 0; i < count; ++i) p = put(p, kept[i].text);
    } else {
        plain_walk again_walk(format, again, plain_walk::rewritten(format), false);
        line_text t;
        char digits[24];
        while (again_walk.next(t, digits) == step::piece) p = put(p, t);
    }
    return static_cast<long>(len);
}

// The walk stopped at `at` (a conversion's '%' when `at_conversion`), with
// `first` measured but not written: put_long_plain from there.
__attribute__((noinline, cold)) long go_on_long(line_buffer &buf, std::size_t header_len,
                                                std::size_t written, line_text first,
                                                const char *at, bool at_conversion, bool rewritten,
                                                const char *format, std::va_list args,
                                                std::va_list *plain_args,
                                                std::va_list *again) noexcept {
    plain_walk walk(at, plain_args, rewritten, at_conversion);
    return put_long_plain(buf, header_len, written, first, walk, format, args, again);
}

// The message after the header, as the line shows it: walked as plain_walk
// does, straight into the buffer while it fits, else by put_long_plain or
// put_printf. Returns its length in the line, up to its first NUL (a "%c" of
// 0), or -1 when it cannot be formatted, would make the line too long for
// the result, or the heap has no room for it. `plain_args` and `again` are
// copies of `args` for the walk and for a second formatting, made by the
// caller (a function that copies a va_list cannot be inlined).
long put_message(line_buffer &buf, std::size_t header_len, const char *format, std::va_list args,
                 std::va_list *plain_args, std::va_list *again) noexcept {
    char *const start = buf.data() + header_len;
    char *p = start;
    // Room for the newline.
    char *const end = buf.data() + buf.size() - 1;
    const bool rewritten = plain_walk::rewritten(format);
    const auto fits = [&](const line_text &t) {
        return t.span.len + t.grows <= static_cast<std::size_t>(end - p);
    };
    for (const char *f = format;;) {
        const char *percent = ::strchrnul(f, '%');
        line_text t{{f, static_cast<std::size_t>(percent - f)}, 0};
        if (rewritten) t.grows = added_in(t.span);
        f = percent;
        if (!fits(t))
            return go_on_long(buf, header_len, static_cast<std::size_t>(p - start), t, f, true,
                              rewritten, format, args, plain_args, again);
        p = put(p, t);
        if (*f == '\0') return p - start;
        ++f;
        const plain::length len = plain::read_length(f);
        char digits[24];
        switch (plain::convert(*f++, len, plain_args, digits, t)) {
        case plain::converted::text: break;
        case plain::converted::nul:
            if (plain_walk::rest_after_nul(f, plain_args) == step::end) return p - start;
            [[fallthrough]];
        case plain::converted::other: return put_printf(buf, header_len, format, args, again);
        }
        if (!fits(t))
            return go_on_long(buf, header_len, static_cast<std::size_t>(p - start), t, f, false,
                              rewritten, format, args, plain_args, again);
        p = put(p, t);
    }
}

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
std::int32_t to_descriptor(int fd, const char *line, std::size_t len) noexcept {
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
std::int32_t spill_to_stream(std::FILE *stream, const char *line, std::size_t len) noexcept {
    const errno_kept kept;  // the write may fail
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
    const int fd = fileno_unlocked(stream);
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

std::int32_t to_stream(std::FILE *stream, const char *line, std::size_t len) noexcept {
    // As fwrite does, the lock only when another thread may use the stream.
    const bool locked = !__libc_single_threaded;
    if (locked) flockfile(stream);
    const std::int32_t result = room_in_buffer(stream) >= len ? copy_to_stream(stream, line, len)
                                                              : spill_to_stream(stream, line, len);
    if (locked) funlockfile(stream);
    return result;
}

std::int32_t hand_over(line_sink sink, std::uint32_t level, const char *line, std::size_t len,
                       std::size_t stamp_len) noexcept {
    if (sink.record != nullptr) {
        // From the level on: after "[", the stamp and "] "; without the newline.
        const std::size_t skip = 1 + stamp_len + 2;
        return sink.record(sink.record_to, level, record_stamp(), line + skip, len - skip - 1);
    }
    return sink.stream != nullptr ? to_stream(sink.stream, line, len)
                                  : to_descriptor(sink.fd, line, len);
}

}  // namespace

std::int32_t write_line(line_sink sink, const message &m) noexcept {
    char digits[24];
    const line_header header(m, digits);
    line_buffer buf;
    if (!buf.reserve(header.size() + 256)) return 0;
    header.put_at(buf.data());
    std::va_list plain_args, again;
    va_copy(plain_args, *m.args);
    va_copy(again, *m.args);
    const long message_len = put_message(buf, header.size(), m.format, *m.args, &plain_args,
                                         &again);
    va_end(again);
    va_end(plain_args);
    if (message_len < 0) return 0;
    const std::size_t line_len = header.size() + static_cast<std::size_t>(message_len) + 1;
    buf.data()[line_len - 1] = '\n';
    return hand_over(sink, m.level, buf.data(), line_len, header.stamp_len());
}

}  // namespace kestav
