// The common conversions of a message, formatted without vsnprintf.
#include "plain_format.h"

#include <cstring>
#include <sys/types.h>

namespace kestav {

namespace {

// Formats the common conversions straight into the caller's buffer and gives up with -1 on the
// rest. format_plain copies the literal text up to each '%', read_length steps over a length
// modifier, and convert takes the argument and yields a span to append. The argument list is
// shared through a pointer, so arguments are used up even when the result is -1; a caller that
// formats again needs its own copy.
enum class length { none, l, ll, z };

// The length modifier after '%', if any, stepping over it.
length read_length(const char *&f) noexcept {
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

// va_arg must be given the type that was passed, or the arguments after it are misread; the result
// is widened so that one digit routine serves all lengths.
long long signed_argument(length len, std::va_list *args) noexcept {
    switch (len) {
    case length::z: return va_arg(*args, ssize_t);
    case length::ll: return va_arg(*args, long long);
    case length::l: return va_arg(*args, long);
    case length::none: break;
    }
    return va_arg(*args, int);
}

unsigned long long unsigned_argument(length len, std::va_list *args) noexcept {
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
bool convert(char conversion, length len, std::va_list *args, char (&digits)[24], bool *nul,
             text_span &text) noexcept {
    switch (conversion) {
    // Takes no argument; with a length modifier, as in "%l%", it is refused.
    case '%': text = {"%", 1}; return len == length::none;
    case 's':
        if (len != length::none) return false;
        if (const char *s = va_arg(*args, const char *)) {
            text = {s, std::strlen(s)};
        } else {
            text = {"(null)", 6};
        }
        return true;
    case 'c':
        if (len != length::none) return false;
        digits[0] = static_cast<char>(static_cast<unsigned char>(va_arg(*args, int)));
        if (digits[0] == '\0') *nul = true;
        // The span points into digits, so it must be appended before that buffer goes out of
        // scope.
        text = {digits, 1};
        return true;
    case 'd':
    case 'i': text = signed_decimal(signed_argument(len, args), digits); return true;
    case 'u': text = decimal(unsigned_argument(len, args), false, digits); return true;
    default: return false;
    }
}

}  // namespace

long format_plain(char *out, std::size_t room, const char *format, std::va_list *args,
                  bool *nul) noexcept {
    char *p = out;
    char *const end = out + room;
    const auto append = [&](text_span t) {
        // Compares with the space left, so p never passes end; a text of exactly room bytes fits,
        // and no terminator is written.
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
        const length len = read_length(f);
        char digits[24];
        text_span text;
        // For a format ending in a lone '%', this reads the terminator, convert refuses it, and
        // the loop ends before f is used again.
        if (!convert(*f++, len, args, digits, nul, text) || !append(text)) return -1;
    }
}

}  // namespace kestav
