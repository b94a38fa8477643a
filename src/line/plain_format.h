// The message text of the common conversions, without the printf machinery,
// and the decimal digits the line's header uses too. Not installed.
//
// All inline, in this header: the line writer, its one user, then formats a
// message without a call (bench/README.md, Instructions).
#pragma once

#include "line/conversion.h"
#include "line/line_text.h"

#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <sys/types.h>

namespace kestav {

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

namespace plain {

// The plain conversions' length modifiers: none, l, ll and z.
inline bool plain_length(length_modifier len) noexcept {
    return len == length_modifier::none || len == length_modifier::l ||
           len == length_modifier::ll || len == length_modifier::z;
}

inline long long signed_argument(length_modifier len, std::va_list *args) noexcept {
    switch (len) {
    case length_modifier::z: return va_arg(*args, ssize_t);
    case length_modifier::ll: return va_arg(*args, long long);
    case length_modifier::l: return va_arg(*args, long);
    default: break;
    }
    return va_arg(*args, int);
}

inline unsigned long long unsigned_argument(length_modifier len, std::va_list *args) noexcept {
    switch (len) {
    case length_modifier::z: return va_arg(*args, std::size_t);
    case length_modifier::ll: return va_arg(*args, unsigned long long);
    case length_modifier::l: return va_arg(*args, unsigned long);
    default: break;
    }
    return va_arg(*args, unsigned);
}

enum class converted { text, nul, other };

// The text of one conversion (read_bare_conversion), taking its argument:
// `other` for a conversion left to vsnprintf, `nul` for a "%c" of 0, which
// ends the message's text.
__attribute__((always_inline)) inline converted convert(const conversion &c, std::va_list *args,
                                                        char (&digits)[24],
                                                        line_text &out) noexcept {
    out.grows = 0;
    if (c.decorated) return converted::other;
    const length_modifier len = c.length;
    switch (c.letter) {
    case '%':
        out.span = {"%", 1};
        return len == length_modifier::none ? converted::text : converted::other;
    case 's':
        if (len != length_modifier::none) return converted::other;
        if (const char *s = va_arg(*args, const char *)) {
            out = measure(s);
        } else {
            out.span = {"(null)", 6};
        }
        return converted::text;
    case 'c':
        if (len != length_modifier::none) return converted::other;
        digits[0] = static_cast<char>(static_cast<unsigned char>(va_arg(*args, int)));
        if (digits[0] == '\0') return converted::nul;
        out.span = {digits, 1};
        out.grows = added_in(out.span);
        return converted::text;
    case 'd':
    case 'i':
        if (!plain_length(len)) return converted::other;
        out.span = signed_decimal(signed_argument(len, args), digits);
        return converted::text;
    case 'u':
        if (!plain_length(len)) return converted::other;
        out.span = decimal(unsigned_argument(len, args), false, digits);
        return converted::text;
    default: return converted::other;
    }
}

}  // namespace plain

// What the next step of a walk over a format gave.
enum class step {
    piece,  // a run of the message
    end,    // the message is whole
    other,  // a conversion that only vsnprintf formats: the message is its to format
};

// The message for the conversions most messages use (%s, %d, %i, %u, %c and
// %%, with the length modifiers l, ll and z) without the printf machinery,
// one piece at a time: a run of the format, then the text of a conversion,
// each measured as the line shows it (line_text.h). They are the bytes
// vsnprintf prints. Anything else (flags, width, precision, other
// conversions) ends the walk with step::other, also after a "%c" of 0, where
// the message's text ends but the conversions after it still run. The line
// writer hands a walk on from where it stopped by its position (a walk
// handed to another function would live in memory, not in registers).
class plain_walk {
public:
    // `rewritten`: whether the format holds a byte the line rewrites;
    // `at_conversion`: whether `at` is at a '%' (or the end), not at a run.
    plain_walk(const char *at, std::va_list *args, bool rewritten, bool at_conversion) noexcept
        : f_(at), args_(args), format_rewritten_(rewritten), at_conversion_(at_conversion) {}
    plain_walk(const plain_walk &) = delete;
    plain_walk &operator=(const plain_walk &) = delete;

    static bool rewritten(const char *format) noexcept { return measure(format).grows != 0; }

    // Where the walk goes on, and whether there at a conversion.
    const char *at() const noexcept { return f_; }
    bool at_conversion() const noexcept { return at_conversion_; }

    // The next piece into `out`; its text may be in `digits`.
    __attribute__((always_inline)) step next(line_text &out, char (&digits)[24]) noexcept {
        if (!at_conversion_) {
            const char *percent = ::strchrnul(f_, '%');
            out.span = {f_, static_cast<std::size_t>(percent - f_)};
            out.grows = format_rewritten_ ? added_in(out.span) : 0;
            f_ = percent;
            at_conversion_ = true;
            return step::piece;
        }
        if (*f_ == '\0') return step::end;
        at_conversion_ = false;
        conversion c;
        f_ = read_bare_conversion(f_ + 1, c);
        switch (plain::convert(c, args_, digits, out)) {
        case plain::converted::text: return step::piece;
        case plain::converted::nul: out.span = {digits, 0}; return rest_after_nul(f_, args_);
        case plain::converted::other: break;
        }
        return step::other;
    }

    // The conversions after a NUL, from `f` on, run for their effects only.
    __attribute__((noinline)) static step rest_after_nul(const char *f,
                                                         std::va_list *args) noexcept {
        for (;;) {
            f = ::strchrnul(f, '%');
            if (*f == '\0') return step::end;
            conversion c;
            f = read_bare_conversion(f + 1, c);
            char digits[24];
            line_text unused;
            if (plain::convert(c, args, digits, unused) == plain::converted::other)
                return step::other;
        }
    }

private:
    const char *f_;
    std::va_list *args_;
    bool format_rewritten_;
    bool at_conversion_;
};

}  // namespace kestav
