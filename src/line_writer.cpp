// Formats one log line and hands it to the system in one call.
#include "line_writer.h"

#include "module_table.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace kestav {

pthread_mutex_t g_stamp_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr std::size_t stamp_size = 20;

// The stamp only changes once a second; localtime_r and strftime are the
// dearest part of a line, so they run once per second, not once per line,
// and again when the program switches time zones (tzset after a new TZ).
// One per thread, so that threads never write to a shared cache.
struct stamp_cache {
    bool valid;
    std::time_t when;
    long zone;
    const char *zone_name;
    char text[stamp_size];
    std::size_t len;
};
// Initial-exec: one TLS read, no call, in a library linked at start-up.
thread_local stamp_cache g_stamp __attribute__((tls_model("initial-exec")));

struct piece {
    const char *text;
    std::size_t len;
};

piece time_stamp() noexcept {
    const std::time_t now = std::time(nullptr);
    if (!g_stamp.valid || now != g_stamp.when || ::timezone != g_stamp.zone ||
        ::tzname[0] != g_stamp.zone_name) {
        char buf[stamp_size] = {};
        struct tm local;
        pthread_mutex_lock(&g_stamp_mutex);
        if (::localtime_r(&now, &local) == nullptr ||
            std::strftime(buf, sizeof buf, "%m/%d/%Y %H:%M:%S", &local) == 0) {
            std::memset(buf, 0, sizeof buf);
        }
        pthread_mutex_unlock(&g_stamp_mutex);
        std::memcpy(g_stamp.text, buf, sizeof buf);
        g_stamp.len = std::strlen(buf);
        g_stamp.when = now;
        g_stamp.zone = ::timezone;
        g_stamp.zone_name = ::tzname[0];
        g_stamp.valid = true;
    }
    return {g_stamp.text, g_stamp.len};
}

piece text_of(const char *s) noexcept { return {s, std::strlen(s)}; }

char *put(char *out, piece p) noexcept {
    std::memcpy(out, p.text, p.len);
    return out + p.len;
}

template <std::size_t N>
char *put(char *out, const char (&lit)[N]) noexcept {
    std::memcpy(out, lit, N - 1);
    return out + N - 1;
}

// Decimal digits of a magnitude, written backwards into the end of buf.
template <std::size_t N>
piece decimal(unsigned long long magnitude, bool negative, char (&buf)[N]) noexcept {
    static_assert(N >= 21, "room for 20 digits and a sign");
    char *p = buf + N;
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) *--p = '-';
    return {p, static_cast<std::size_t>(buf + N - p)};
}

piece signed_decimal(long long value, char (&buf)[24]) noexcept {
    const bool negative = value < 0;
    const unsigned long long magnitude = negative ? 0ull - static_cast<unsigned long long>(value)
                                                  : static_cast<unsigned long long>(value);
    return decimal(magnitude, negative, buf);
}

// The message for the conversions most messages use (%s, %d, %i, %u, %c and
// %%, with the length modifiers l, ll and z) without the printf machinery;
// they print the same bytes as vsnprintf does, and set *nul when a "%c" of 0
// put a NUL into the text. Returns the length, or -1 for anything else
// (flags, width, precision, other conversions) and for a text longer than
// `room`, which the caller then hands to vsnprintf.
long format_plain(char *out, std::size_t room, const char *format, std::va_list args,
                  bool *nul) noexcept {
    char *p = out;
    char *const end = out + room;
    const auto append = [&](const char *text, std::size_t len) {
        if (len > static_cast<std::size_t>(end - p)) return false;
        std::memcpy(p, text, len);
        p += len;
        return true;
    };
    const char *f = format;
    for (;;) {
        const char *percent = ::strchrnul(f, '%');
        if (!append(f, static_cast<std::size_t>(percent - f))) return -1;
        if (*percent == '\0') return p - out;
        f = percent + 1;
        int longs = 0;
        bool size = false;
        if (*f == 'l') {
            ++f;
            longs = 1;
            if (*f == 'l') {
                ++f;
                longs = 2;
            }
        } else if (*f == 'z') {
            ++f;
            size = true;
        }
        const bool plain = longs == 0 && !size;
        char digits[24];
        piece text;
        switch (*f++) {
        case '%':
            if (!plain) return -1;
            text = {"%", 1};
            break;
        case 's':
            if (!plain) return -1;
            if (const char *s = va_arg(args, const char *)) {
                text = {s, std::strlen(s)};
            } else {
                text = {"(null)", 6};
            }
            break;
        case 'c': {
            if (!plain) return -1;
            digits[0] = static_cast<char>(static_cast<unsigned char>(va_arg(args, int)));
            if (digits[0] == '\0') *nul = true;
            text = {digits, 1};
            break;
        }
        case 'd':
        case 'i': {
            long long v;
            if (size) v = va_arg(args, ssize_t);
            else if (longs == 2) v = va_arg(args, long long);
            else if (longs == 1) v = va_arg(args, long);
            else v = va_arg(args, int);
            text = signed_decimal(v, digits);
            break;
        }
        case 'u': {
            unsigned long long v;
            if (size) v = va_arg(args, std::size_t);
            else if (longs == 2) v = va_arg(args, unsigned long long);
            else if (longs == 1) v = va_arg(args, unsigned long);
            else v = va_arg(args, unsigned);
            text = decimal(v, false, digits);
            break;
        }
        default: return -1;
        }
        if (!append(text.text, text.len)) return -1;
    }
}

std::int32_t hand_over(line_sink sink, const char *line, std::size_t len) noexcept {
    if (sink.stream != nullptr) {
        return std::fwrite(line, 1, len, sink.stream) == len ? static_cast<std::int32_t>(len) : -1;
    }
    // One write keeps the line whole among other appenders; loop only on the
    // rare short write or interruption.
    std::size_t done = 0;
    while (done < len) {
        const ssize_t n = ::write(sink.fd, line + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) return -1;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int32_t>(len);
}

}  // namespace

std::int32_t write_line(line_sink sink, const char *file, std::int32_t line, const char *module,
                        const char *submodule, std::uint32_t level, const char *format,
                        std::va_list args) noexcept {
    const char *name = level_name(level);
    char digits[24];
    const piece stamp = time_stamp();
    const piece lvl = text_of(name != nullptr ? name : "(null)");
    const piece src = text_of(file != nullptr ? file : "(null)");
    const piece num = signed_decimal(line, digits);
    const piece mod = text_of(module);
    const piece sub = submodule != nullptr ? text_of(submodule) : piece{"", 0};

    const std::size_t header_len = 1 + stamp.len + 2 + lvl.len + 2 + src.len + 1 + num.len + 2 +
                                   mod.len + (submodule != nullptr ? 1 + sub.len : 0) + 2;

    // Most lines fit on the stack; longer ones take exactly the heap they need.
    char stack[4096];
    char *buf = stack;
    std::size_t cap = sizeof stack;
    if (header_len + 256 > cap) {
        cap = header_len + 256;
        buf = static_cast<char *>(std::malloc(cap));
        if (buf == nullptr) return 0;
    }

    char *p = buf;
    p = put(p, "[");
    p = put(p, stamp);
    p = put(p, "] ");
    p = put(p, lvl);
    p = put(p, ":(");
    p = put(p, src);
    p = put(p, ",");
    p = put(p, num);
    p = put(p, ") ");
    p = put(p, mod);
    if (submodule != nullptr) {
        p = put(p, ".");
        p = put(p, sub);
    }
    p = put(p, ": ");

    // Room for the message and its newline; vsnprintf writes the terminator where '\n' goes.
    std::va_list again;
    va_copy(again, args);
    std::int32_t result = 0;
    const std::size_t room = cap - header_len - 1;
    bool nul = false;
    long n = format_plain(p, room, format, again, &nul);
    const bool plain = n >= 0;
    va_end(again);
    va_copy(again, args);
    if (!plain) n = std::vsnprintf(p, room, format, args);
    if (n >= 0 && header_len + static_cast<std::size_t>(n) + 1 <= INT32_MAX) {
        const std::size_t total = header_len + static_cast<std::size_t>(n) + 1;
        if (total + 1 > cap) {
            char *bigger = static_cast<char *>(std::malloc(total + 1));
            if (bigger != nullptr) {
                std::memcpy(bigger, buf, header_len);
                std::vsnprintf(bigger + header_len, static_cast<std::size_t>(n) + 1, format, again);
            }
            if (buf != stack) std::free(buf);
            buf = bigger;
        }
        if (buf != nullptr) {
            // A text line: the message ends at its first NUL (a "%c" of 0).
            const std::size_t message_len = plain && !nul ? static_cast<std::size_t>(n)
                                                          : strnlen(buf + header_len,
                                                                    static_cast<std::size_t>(n));
            const std::size_t line_len = header_len + message_len + 1;
            buf[line_len - 1] = '\n';
            result = hand_over(sink, buf, line_len);
        }
    }
    va_end(again);
    if (buf != stack) std::free(buf);
    return result;
}

}  // namespace kestav
