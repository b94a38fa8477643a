// The message text of the common conversions, without the printf machinery,
// and the decimal digits the line's header uses too. Not installed.
#pragma once

#include <cstdarg>
#include <cstddef>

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

// The message for the conversions most messages use (%s, %d, %i, %u, %c and
// %%, with the length modifiers l, ll and z) without the printf machinery;
// they print the same bytes as vsnprintf does, and set *nul when a "%c" of 0
// put a NUL into the text. Returns the length, or -1 for anything else
// (flags, width, precision, other conversions) and for a text longer than
// `room`, which the caller then hands to vsnprintf.
long format_plain(char *out, std::size_t room, const char *format, std::va_list *args,
                  bool *nul) noexcept;

}  // namespace kestav
