// Formats one log line into the writer's buffer.
#include "line/line_format.h"

#include "core/errno_kept.h"
#include "line/line_text.h"
#include "table/module_table.h"
#include "line/plain_format.h"
#include "line/printf_bound.h"
#include "line/time_stamp.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace kestav {

namespace {

text_span text_of(const char *s) noexcept { return {s, std::strlen(s)}; }
// What printf's %s shows for a null pointer.
text_span text_or_null(const char *s) noexcept { return text_of(s != nullptr ? s : "(null)"); }

// A run of the header: most are short (the stamp, the level, the line's
// number, the module), copied without a call, each by two loads and two
// stores that may overlap; only a longer one by memcpy.
__attribute__((always_inline)) inline char *copy_run(char *out, text_span t) noexcept {
    const char *const s = t.text;
    const std::size_t n = t.len;
    const auto copy = [&](auto word) {
        decltype(word) head, tail;
        std::memcpy(&head, s, sizeof word);
        std::memcpy(&tail, s + n - sizeof word, sizeof word);
        std::memcpy(out, &head, sizeof word);
        std::memcpy(out + n - sizeof word, &tail, sizeof word);
    };
    if (n >= 16 && n <= 32) {
        copy(__uint128_t{});
    } else if (n >= 8 && n < 16) {
        copy(std::uint64_t{});
    } else if (n >= 4 && n < 8) {
        copy(std::uint32_t{});
    } else if (n > 0 && n < 4) {
        out[0] = s[0];
        out[n / 2] = s[n / 2];
        out[n - 1] = s[n - 1];
    } else if (n > 32) {
        std::memcpy(out, s, n);
    }
    return out + n;
}

template <std::size_t N>
char *copy_literal(char *out, const char (&lit)[N]) noexcept {
    std::memcpy(out, lit, N - 1);
    return out + N - 1;
}

// A caller's text as the line shows it: copied as copy_run does, or by the
// rule's rewriting copy (line_text.h) when the rule adds to it.
__attribute__((always_inline)) inline char *copy_shown(char *out, const line_text &t) noexcept {
    return t.grows != 0 ? rule::put_rewriting(out, t.span) : copy_run(out, t.span);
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
          module_(measure(m.module)),
          submodule_(m.submodule != nullptr ? measure(m.submodule) : line_text{{"", 0}, 0}),
          has_submodule_(m.submodule != nullptr),
          size_(1 + stamp_.len + 2 + level_.len + 2 + file_.span.len + file_.grows + 1 + line_.len +
                2 + module_.span.len + module_.grows +
                (has_submodule_ ? 1 + submodule_.span.len + submodule_.grows : 0) + 2) {}
    line_header(const line_header &) = delete;
    line_header &operator=(const line_header &) = delete;

    std::size_t size() const noexcept { return size_; }
    std::size_t stamp_len() const noexcept { return stamp_.len; }

    // Where put_at puts the names, as the line shows them.
    names_in_line names() const noexcept {
        names_in_line n;
        n.file = {1 + stamp_.len + 2 + level_.len + 2, file_.span.len + file_.grows};
        n.module = {n.file.at + n.file.len + 1 + line_.len + 2, module_.span.len + module_.grows};
        if (has_submodule_) {
            n.submodule = {n.module.at + n.module.len + 1, submodule_.span.len + submodule_.grows};
        }
        return n;
    }

    // The source file, module and sub-module names as the line shows them
    // (a configuration may give a module's name any bytes).
    void put_at(char *p) const noexcept {
        p = copy_literal(p, "[");
        p = copy_run(p, stamp_);
        p = copy_literal(p, "] ");
        p = copy_run(p, level_);
        p = copy_literal(p, ":(");
        p = copy_shown(p, file_);
        p = copy_literal(p, ",");
        p = copy_run(p, line_);
        p = copy_literal(p, ") ");
        p = copy_shown(p, module_);
        if (has_submodule_) {
            p = copy_literal(p, ".");
            p = copy_shown(p, submodule_);
        }
        copy_literal(p, ": ");
    }

private:
    text_span stamp_, level_;
    line_text file_;
    text_span line_;
    line_text module_, submodule_;
    bool has_submodule_;
    std::size_t size_;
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
        p = copy_shown(p + written, first);
        for (std::size_t i = 0; i < count; ++i) p = copy_shown(p, kept[i].text);
    } else {
        plain_walk again_walk(format, again, plain_walk::rewritten(format), false);
        line_text t;
        char digits[24];
        while (again_walk.next(t, digits) == step::piece) p = copy_shown(p, t);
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

// The message after the header, as the line shows it: walked by plain_walk
// straight into the buffer while it fits, else by put_long_plain or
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
        p = copy_shown(p, t);
        if (*f == '\0') return p - start;
        conversion c;
        f = read_bare_conversion(f + 1, c);
        char digits[24];
        switch (plain::convert(c, plain_args, digits, t)) {
        case plain::converted::text: break;
        case plain::converted::nul:
            if (plain_walk::rest_after_nul(f, plain_args) == step::end) return p - start;
            [[fallthrough]];
        case plain::converted::other: return put_printf(buf, header_len, format, args, again);
        }
        if (!fits(t))
            return go_on_long(buf, header_len, static_cast<std::size_t>(p - start), t, f, false,
                              rewritten, format, args, plain_args, again);
        p = copy_shown(p, t);
    }
}

// The folds the rule put after the caller's newlines, from `from` on, taken
// out for the form that carries them as written: every newline before the
// line's own is the caller's, and the rule put a tab after each. The new length.
__attribute__((noinline, cold)) std::size_t without_folds(char *text, std::size_t from,
                                                          std::size_t len) noexcept {
    char *out = text + from;
    const char *p = out;
    const char *const end = text + len;
    while (p != end) {
        const char *newline = static_cast<const char *>(std::memchr(p, '\n', end - p));
        const char *const upto = newline != nullptr ? newline + 1 : end;
        std::memmove(out, p, static_cast<std::size_t>(upto - p));
        out += upto - p;
        p = upto;
        if (p != end && *p == '\t') ++p;
    }
    return static_cast<std::size_t>(out - text);
}

}  // namespace

bool line_buffer::reserve(std::size_t size) noexcept {
    if (size <= size_) return true;
    const errno_kept kept;  // ENOMEM
    data_ = static_cast<char *>(std::malloc(size));
    size_ = size;
    return data_ != nullptr;
}

bool line_buffer::grow_keeping(std::size_t size, std::size_t keep) noexcept {
    const errno_kept kept;  // ENOMEM
    char *bigger = static_cast<char *>(std::malloc(size));
    if (bigger != nullptr) std::memcpy(bigger, data_, keep);
    if (data_ != stack_) std::free(data_);
    data_ = bigger;
    size_ = size;
    return bigger != nullptr;
}

// For a message vsnprintf formatted: the writer's own formatting applies the
// rule as it writes.
bool line_buffer::rewrite_message(std::size_t header_len, std::size_t len,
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

// No stack protector: the buffer that holds the line is the writer's, in a
// frame the writer's own canary guards; the arrays here are the line
// number's digits and the argument lists, written by bounded code only.
__attribute__((no_stack_protector)) formatted_line format_line(line_buffer &buf, const message &m,
                                                               names_in_line *names) noexcept {
    char digits[24];
    const line_header header(m, digits);
    if (!buf.reserve(header.size() + 256)) return {};
    header.put_at(buf.data());
    if (names != nullptr) *names = header.names();
    std::va_list plain_args, again;
    va_copy(plain_args, *m.args);
    va_copy(again, *m.args);
    const long message_len = put_message(buf, header.size(), m.format, *m.args, &plain_args,
                                         &again);
    va_end(again);
    va_end(plain_args);
    if (message_len < 0) return {};
    const formatted_line line{header.size() + static_cast<std::size_t>(message_len) + 1,
                              1 + header.stamp_len() + 2, header.size()};
    buf.data()[line.len - 1] = '\n';
    return line;
}

formatted_line format_line_newlines_as_written(line_buffer &buf, const message &m,
                                               names_in_line &names) noexcept {
    formatted_line line = format_line(buf, m, &names);
    if (line.len == 0) return line;
    // Each part after the level begins earlier by the folds before it, and
    // a name is shorter by its own: every newline in the header is one of
    // the caller's, with the tab the rule put after it.
    const char *const text = buf.data();
    const auto folds = [text](std::size_t from, std::size_t to) {
        std::size_t n = 0;
        for (std::size_t i = from; i < to; ++i) n += text[i] == '\n';
        return n;
    };
    std::size_t before = 0, at = line.level_at;
    for (name_in_line *name : {&names.file, &names.module, &names.submodule}) {
        if (name->len == 0) continue;
        before += folds(at, name->at);
        const std::size_t inside = folds(name->at, name->at + name->len);
        at = name->at + name->len;
        name->at -= before;
        name->len -= inside;
        before += inside;
    }
    line.message_at -= before + folds(at, line.message_at);
    line.len = without_folds(buf.data(), line.level_at, line.len);
    return line;
}

}  // namespace kestav
