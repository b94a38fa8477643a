// The most bytes vsnprintf can print, so that a message the line writer's
// own formatting does not handle is still formatted once, into a buffer
// large enough for it: a vsnprintf that runs out of room goes on through a
// scratch buffer of a few bytes, many times slower than the copy it stands for.
#include "line/printf_bound.h"

#include "core/errno_kept.h"
#include "core/error_text.h"
#include "line/conversion.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <sys/types.h>

namespace kestav {

namespace {

// Takes an integer conversion's argument.
void skip_integer(length_modifier len, std::va_list *args) noexcept {
    switch (len) {
    case length_modifier::none:
    case length_modifier::hh:
    case length_modifier::h: va_arg(*args, int); return;
    case length_modifier::l: va_arg(*args, long); return;
    case length_modifier::ll:
    case length_modifier::L: va_arg(*args, long long); return;
    case length_modifier::j: va_arg(*args, intmax_t); return;
    case length_modifier::z: va_arg(*args, ssize_t); return;
    case length_modifier::t: va_arg(*args, ptrdiff_t); return;
    }
}

// Decimal digits before the point of a floating conversion of `v`.
template <typename Float>
std::size_t integer_digits(Float v) noexcept {
    if (!std::isfinite(v) || std::fabs(v) < 1) return 1;
    int exponent = 0;
    std::frexp(v, &exponent);  // |v| < 2^exponent
    // 78/256 is just above log10(2).
    return static_cast<std::size_t>(exponent) * 78 / 256 + 2;
}

// Room for a sign, "0x", an exponent and a decimal point of any locale.
constexpr std::size_t number_extra = 24 + MB_LEN_MAX;

// A conversion's width and precision, their arguments taken: false for a
// width of INT_MIN, whose magnitude an int cannot hold.
struct counts {
    std::size_t width = 0;
    long precision = -1;  // none
    std::size_t prec() const noexcept {
        return precision < 0 ? 0 : static_cast<std::size_t>(precision);
    }
};
bool take_counts(const conversion &c, std::va_list *args, counts &out) noexcept {
    if (c.width == conversion::count::argument) {
        const int w = va_arg(*args, int);
        if (w == INT_MIN) return false;
        out.width = static_cast<std::size_t>(w < 0 ? -w : w);
    } else {
        out.width = c.width_number;
    }
    if (c.precision == conversion::count::argument) {
        const int p = va_arg(*args, int);
        out.precision = p < 0 ? -1 : p;
    } else if (c.precision == conversion::count::number) {
        out.precision = static_cast<long>(c.precision_number);
    }
    return true;
}

// The most bytes of a "%c" or "%s", its argument taken.
std::size_t text_bound(const conversion &c, const counts &n, std::va_list *args) noexcept {
    if (c.letter == 'c') {
        if (c.length == length_modifier::l) {
            va_arg(*args, wint_t);
            return MB_CUR_MAX;
        }
        if (c.length != length_modifier::none) return no_bound;
        va_arg(*args, int);
        return 1;
    }
    if (c.length == length_modifier::l) {
        const wchar_t *ws = va_arg(*args, const wchar_t *);
        // A precision counts bytes.
        return ws == nullptr ? 6 : n.precision >= 0 ? n.prec() : std::wcslen(ws) * MB_CUR_MAX;
    }
    if (c.length != length_modifier::none) return no_bound;
    const char *s = va_arg(*args, const char *);
    return s == nullptr ? 6 : n.precision >= 0 ? ::strnlen(s, n.prec()) : std::strlen(s);
}

// The most bytes of a floating conversion, its argument taken.
std::size_t floating_bound(const conversion &c, const counts &n, std::va_list *args) noexcept {
    std::size_t digits;
    if (c.length == length_modifier::L) {
        digits = integer_digits(va_arg(*args, long double));
    } else if (c.length == length_modifier::none || c.length == length_modifier::l) {
        digits = integer_digits(va_arg(*args, double));
    } else {
        return no_bound;
    }
    // An exponent form has one digit before the point; a hexadecimal
    // one as many as a long double's mantissa takes when no precision is given.
    if (c.letter != 'f' && c.letter != 'F') digits = 1;
    return digits + (n.precision < 0 ? 32 : n.prec()) + number_extra;
}

// The most bytes of one conversion without its width, its arguments taken;
// no_bound for what is not known.
std::size_t conversion_bound(const conversion &c, const counts &n, std::va_list *args) noexcept {
    switch (c.letter) {
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X': skip_integer(c.length, args); return n.prec() + number_extra;
    case 'c':
    case 's': return text_bound(c, n, args);
    case 'p': va_arg(*args, void *); return n.prec() + number_extra;
    case 'n': va_arg(*args, void *); return 0;
    case 'm': {
        const errno_kept kept;
        return std::strlen(error_text(errno).text);
    }
    case '%': return 1;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A': return floating_bound(c, n, args);
    default: return no_bound;
    }
}

}  // namespace

std::size_t printf_bound(const char *format, std::va_list *args) noexcept {
    std::size_t total = 0;
    for (const char *f = format;;) {
        const char *percent = ::strchrnul(f, '%');
        total += static_cast<std::size_t>(percent - f);
        if (*percent == '\0') return total <= INT_MAX ? total : no_bound;
        conversion c;
        f = read_conversion(percent + 1, c);
        counts n;
        if (c.unknown || !take_counts(c, args, n)) return no_bound;
        const std::size_t piece = conversion_bound(c, n, args);
        if (piece == no_bound) return no_bound;
        total += piece + n.width;
        if (total > INT_MAX) return no_bound;
    }
}

}  // namespace kestav
