// Formats one log line and hands it to the system in one call.
#include "internal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace kestav {

namespace {

constexpr std::size_t stamp_size = 20;

// The stamp only changes once a second; localtime_r and strftime are the
// dearest part of a line, so they run once per second, not once per line.
struct stamp_cache {
    bool valid;
    std::time_t when;
    char text[stamp_size];
};
stamp_cache g_stamp;

const char *time_stamp() noexcept {
    const std::time_t now = std::time(nullptr);
    if (!g_stamp.valid || now != g_stamp.when) {
        char buf[stamp_size] = {};
        struct tm local;
        if (::localtime_r(&now, &local) == nullptr ||
            std::strftime(buf, sizeof buf, "%m/%d/%Y %H:%M:%S", &local) == 0) {
            std::memset(buf, 0, sizeof buf);
        }
        std::memcpy(g_stamp.text, buf, sizeof buf);
        g_stamp.when = now;
        g_stamp.valid = true;
    }
    return g_stamp.text;
}

struct piece {
    const char *text;
    std::size_t len;
};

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

// Decimal of a signed 32-bit number, written backwards into the end of buf.
piece decimal(std::int32_t value, char (&buf)[12]) noexcept {
    char *p = buf + sizeof buf;
    std::uint32_t u = value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (value < 0) *--p = '-';
    return {p, static_cast<std::size_t>(buf + sizeof buf - p)};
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
    char digits[12];
    const piece stamp = text_of(time_stamp());
    const piece lvl = text_of(name != nullptr ? name : "(null)");
    const piece src = text_of(file != nullptr ? file : "(null)");
    const piece num = decimal(line, digits);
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
    const int n = std::vsnprintf(p, cap - header_len - 1, format, args);
    std::int32_t result = 0;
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
            const std::size_t line_len = header_len + strnlen(buf + header_len, static_cast<std::size_t>(n)) + 1;
            buf[line_len - 1] = '\n';
            result = hand_over(sink, buf, line_len);
        }
    }
    va_end(again);
    if (buf != stack) std::free(buf);
    return result;
}

}  // namespace kestav
