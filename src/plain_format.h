// The message text of the common conversions, without the printf machinery,
// and the decimal digits the line's header uses too. Not installed.
//
// All inline, in this header: the line writer, its one user, then formats a
// message without a call (about thirty instructions a line fewer).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <sys/types.h>

namespace kestav {

// A run of bytes of a line, not terminated.
struct text_span {
    const char *text;
    std::size_t len;
};

// Decimal digits of a magnitude, written backwards into the end of buf.
template <std::size_t N>
text_span decimal(unsigned long long magnitude, bool negative, char (&buf)[N]) noexcept {
    static_assert(N >= 21, "room for 20 digits and a sign");
    char *p = buf + N;
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) *--p = '-';
    return {p, static_cast<std::size_t>(buf + N - p)};
}

inline text_span signed_decimal(long long value, char (&buf)[24]) noexcept {
    const bool negative = value < 0;
    const unsigned long long magnitude = negative ? 0ull - static_cast<unsigned long long>(value)
                                                  : static_cast<unsigned long long>(value);
    return decimal(magnitude, negative, buf);
}

// What a message holds that the line writer must look at: a NUL (from a
// "%c" of 0) and newlines. Noted from the format and the arguments, which are
// cheaper to look at than the text just written.
struct text_marks {
    bool nul = false;
    bool newline = false;
};

namespace plain {

enum class length { none, l, ll, z };

// The length modifier after '%', if any, stepping over it.
inline length read_length(const char *&f) noexcept {
    if (*f == 'z') {
        ++f;
        return length::z;
    }
    if (*f != 'l') return length::none;
    ++f;
    if (*f != 'l') return length::l;
    ++f;
    return length::ll;
}

inline long long signed_argument(length len, std::va_list *args) noexcept {
    switch (len) {
    case length::z: return va_arg(*args, ssize_t);
    case length::ll: return va_arg(*args, long long);
    case length::l: return va_arg(*args, long);
    case length::none: break;
    }
    return va_arg(*args, int);
}

inline unsigned long long unsigned_argument(length len, std::va_list *args) noexcept {
    switch (len) {
    case length::z: return va_arg(*args, std::size_t);
    case length::ll: return va_arg(*args, unsigned long long);
    case length::l: return va_arg(*args, unsigned long);
    case length::none: break;
    }
    return va_arg(*args, unsigned);
}

// The text of one conversion, taking its argument; false for a conversion
// left to vsnprintf.
inline bool convert(char conversion, length len, std::va_list *args, char (&digits)[24],
                    text_marks *marks, text_span &text) noexcept {
    switch (conversion) {
    case '%': text = {"%", 1}; return len == length::none;
    case 's':
        if (len != length::none) return false;
        if (const char *s = va_arg(*args, const char *)) {
            // As cheap as strlen, and a newline is noted on the way.
            const char *stop = ::strchrnul(s, '\n');
            if (*stop != '\0') {
                marks->newline = true;
                stop += std::strlen(stop);
            }
            text = {s, static_cast<std::size_t>(stop - s)};
        } else {
            text = {"(null)", 6};
        }
        return true;
    case 'c':
        if (len != length::none) return false;
        digits[0] = static_cast<char>(static_cast<unsigned char>(va_arg(*args, int)));
        if (digits[0] == '\0') marks->nul = true;
        if (digits[0] == '\n') marks->newline = true;
        text = {digits, 1};
        return true;
    case 'd':
    case 'i': text = signed_decimal(signed_argument(len, args), digits); return true;
    case 'u': text = decimal(unsigned_argument(len, args), false, digits); return true;
    default: return false;
    }
}

}  // namespace plain

// The message for the conversions most messages use (%s, %d, %i, %u, %c and
// %%, with the length modifiers l, ll and z) without the printf machinery;
// they print the same bytes as vsnprintf does, and set marks->nul when a "%c"
// of 0 put a NUL into the text, marks->newline when the text may hold a
// newline. Returns the length, or -1 for anything else (flags, width,
// precision, other conversions) and for a text longer than `room`, which the
// caller then hands to vsnprintf.
inline long format_plain(char *out, std::size_t room, const char *format, std::va_list *args,
                         text_marks *marks) noexcept {
    if (std::strchr(format, '\n') != nullptr) marks->newline = true;
    char *p = out;
    char *const end = out + room;
    const auto append = [&](text_span t) {
        if (t.len > static_cast<std::size_t>(end - p)) return false;
        std::memcpy(p, t.text, t.len);
        p += t.len;
        return true;
    };
    const char *f = format;
    for (;;) {
        const char *percent = ::strchrnul(f, '%');
        if (!append({f, static_cast<std::size_t>(percent - f)})) return -1;
        if (*percent == '\0') return p - out;
        f = percent + 1;
        const plain::length len = plain::read_length(f);
        char digits[24];
        text_span text;
        if (!plain::convert(*f++, len, args, digits, marks, text) || !append(text)) return -1;
    }
}

}  // namespace kestav
