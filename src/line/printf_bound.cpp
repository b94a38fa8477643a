// The most bytes vsnprintf can print, so that a message the line writer's
// own formatting does not handle is still formatted once, into a buffer
// large enough for it: a vsnprintf that runs out of room goes on through a
// scratch buffer of a few bytes, many times slower than the copy it stands for.
#include "line/printf_bound.h"

#include "core/errno_kept.h"
#include "core/error_text.h"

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

enum class length { none, hh, h, l, ll, j, z, t, L };

// A decimal number of the format; false when it is over INT_MAX.
bool read_number(const char *&f, std::size_t &n) noexcept {
    n = 0;
    for (; *f >= '0' && *f <= '9'; ++f) {
        n = n * 10 + static_cast<std::size_t>(*f - '0');
        if (n > INT_MAX) return false;
    }
    return true;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

length read_length(const char *&f) noexcept {
    switch (*f) {
    case 'h':
        ++f;
        if (*f != 'h') return length::h;
        ++f;
        return length::hh;
    case 'l':
        ++f;
        if (*f != 'l') return length::l;
        ++f;
        return length::ll;
    case 'q': ++f; return length::ll;
    case 'L': ++f; return length::L;
    case 'j': ++f; return length::j;
    case 'z':
    case 'Z': ++f; return length::z;
    case 't': ++f; return length::t;
    default: return length::none;
    }
}

// Takes an integer conversion's argument.
void skip_integer(length len, std::va_list *args) noexcept {
    switch (len) {
    case length::none:
    case length::hh:
    case length::h: va_arg(*args, int); return;
    case length::l: va_arg(*args, long); return;
    case length::ll:
    case length::L: va_arg(*args, long long); return;
    case length::j: va_arg(*args, intmax_t); return;
    case length::z: va_arg(*args, ssize_t); return;
    case length::t: va_arg(*args, ptrdiff_t); return;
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

}  // namespace

std::size_t printf_bound(const char *format, std::va_list *args) noexcept {
    std::size_t total = 0;
    for (const char *f = format;;) {
        const char *percent = ::strchrnul(f, '%');
        total += static_cast<std::size_t>(percent - f);
        if (*percent == '\0') return total <= INT_MAX ? total : no_bound;
        f = percent + 1;
        for (;; ++f) {
            if (*f == '-' || *f == '+' || *f == ' ' || *f == '#' || *f == '0') continue;
            if (*f == '\'' || *f == 'I') return no_bound;
            break;
        }
        std::size_t width = 0;
        if (*f == '*') {
            ++f;
            if (is_digit(*f)) return no_bound;  // "*1$"
            const int w = va_arg(*args, int);
            if (w == INT_MIN) return no_bound;
            width = static_cast<std::size_t>(w < 0 ? -w : w);
        } else if (!read_number(f, width) || *f == '$') {
            return no_bound;
        }
        long precision = -1;
        if (*f == '.') {
            ++f;
            if (*f == '*') {
                ++f;
                if (is_digit(*f)) return no_bound;
                const int p = va_arg(*args, int);
                precision = p < 0 ? -1 : p;
            } else {
                std::size_t p;
                if (!read_number(f, p) || *f == '$') return no_bound;
                precision = static_cast<long>(p);
            }
        }
        const std::size_t prec = precision < 0 ? 0 : static_cast<std::size_t>(precision);
        const length len = read_length(f);
        std::size_t piece;
        switch (*f++) {
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            skip_integer(len, args);
            piece = prec + number_extra;
            break;
        case 'c':
            if (len == length::l) {
                va_arg(*args, wint_t);
                piece = MB_CUR_MAX;
            } else if (len == length::none) {
                va_arg(*args, int);
                piece = 1;
            } else {
                return no_bound;
            }
            break;
        case 's':
            if (len == length::l) {
                const wchar_t *ws = va_arg(*args, const wchar_t *);
                // A precision counts bytes.
                piece = ws == nullptr ? 6 : precision >= 0 ? prec : std::wcslen(ws) * MB_CUR_MAX;
            } else if (len == length::none) {
                const char *s = va_arg(*args, const char *);
                piece = s == nullptr ? 6 : precision >= 0 ? ::strnlen(s, prec) : std::strlen(s);
            } else {
                return no_bound;
            }
            break;
        case 'p':
            va_arg(*args, void *);
            piece = prec + number_extra;
            break;
        case 'n':
            va_arg(*args, void *);
            piece = 0;
            break;
        case 'm': {
            const errno_kept kept;
            piece = std::strlen(error_text(errno).text);
            break;
        }
        case '%': piece = 1; break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A': {
            std::size_t digits;
            if (len == length::L) {
                digits = integer_digits(va_arg(*args, long double));
            } else if (len == length::none || len == length::l) {
                digits = integer_digits(va_arg(*args, double));
            } else {
                return no_bound;
            }
            const char c = f[-1];
            // An exponent form has one digit before the point; a hexadecimal
            // one as many as a long double's mantissa takes when no precision is given.
            if (c != 'f' && c != 'F') digits = 1;
            piece = digits + (precision < 0 ? 32 : prec) + number_extra;
            break;
        }
        default: return no_bound;
        }
        total += piece + width;
        if (total > INT_MAX) return no_bound;
    }
}

}  // namespace kestav
