// The grammar of one printf conversion, read in one place for every reader
// of a format: the plain formatting (plain_format.h) and the bound
// (printf_bound.cpp). Not installed.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace kestav {

enum class length_modifier : std::uint8_t { none, hh, h, l, ll, j, z, t, L };

// One conversion, from just after its '%' to its letter.
struct conversion {
    // A width or precision: none, a number in the format, or '*' (an int
    // argument, taken before the conversion's own, the width's first).
    enum class count : std::uint8_t { none, number, argument };
    count width = count::none;
    count precision = count::none;
    std::size_t width_number = 0;
    std::size_t precision_number = 0;
    length_modifier length = length_modifier::none;
    // The conversion's letter ('%' for "%%"); '\0' when the format ends first.
    char letter = '\0';
    // A flag, a width or a precision: more than the plain conversions take.
    bool decorated = false;
    // What the bound does not know: a positional
    // argument ("%1$d", "*1$"), the ' or I flag, a number over INT_MAX.
    // The rest of the conversion is then not read.
    bool unknown = false;
};

namespace grammar {

// What the byte after '%' begins: the letter of a bare conversion, a length
// modifier (or the format's end), or the flags, width and precision.
enum class begins : unsigned char { letter, length_or_end, spec };
struct begin_classes {
    begins of[256];
    constexpr begin_classes() noexcept : of{} {
        for (const char c : {'h', 'l', 'q', 'L', 'j', 'z', 'Z', 't', '\0'})
            of[static_cast<unsigned char>(c)] = begins::length_or_end;
        for (const char c : {'-', '+', ' ', '#', '0', '\'', 'I', '*', '.'})
            of[static_cast<unsigned char>(c)] = begins::spec;
        for (char c = '1'; c <= '9'; ++c) of[static_cast<unsigned char>(c)] = begins::spec;
    }
};
inline constexpr begin_classes classes{};

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// A decimal number of the format; false when it is over INT_MAX.
inline bool read_number(const char *&f, std::size_t &n) noexcept {
    n = 0;
    for (; is_digit(*f); ++f) {
        n = n * 10 + static_cast<std::size_t>(*f - '0');
        if (n > INT_MAX) return false;
    }
    return true;
}

// A width or a precision at f: '*' not followed by a digit, or a number
// not followed by '$'; false for what is unknown.
inline bool read_count(const char *&f, conversion::count &how, std::size_t &n) noexcept {
    if (*f == '*') {
        ++f;
        how = conversion::count::argument;
        return !is_digit(*f);  // "*1$"
    }
    how = conversion::count::number;
    return read_number(f, n) && *f != '$';
}

// The flags, width and precision; false for what is unknown.
inline bool read_spec(const char *&f, conversion &c) noexcept {
    c.decorated = true;
    for (;; ++f) {
        if (*f == '-' || *f == '+' || *f == ' ' || *f == '#' || *f == '0') continue;
        if (*f == '\'' || *f == 'I') return false;
        break;
    }
    if ((*f == '*' || is_digit(*f)) && !read_count(f, c.width, c.width_number)) return false;
    if (*f != '.') return true;
    ++f;
    return read_count(f, c.precision, c.precision_number);
}

inline length_modifier read_length(const char *&f) noexcept {
    switch (*f) {
    case 'h':
        ++f;
        if (*f != 'h') return length_modifier::h;
        ++f;
        return length_modifier::hh;
    case 'l':
        ++f;
        if (*f != 'l') return length_modifier::l;
        ++f;
        return length_modifier::ll;
    case 'q': ++f; return length_modifier::ll;
    case 'L': ++f; return length_modifier::L;
    case 'j': ++f; return length_modifier::j;
    case 'z':
    case 'Z': ++f; return length_modifier::z;
    case 't': ++f; return length_modifier::t;
    default: return length_modifier::none;
    }
}

}  // namespace grammar

// The length and the letter, from f on.
inline const char *read_length_and_letter(const char *f, conversion &c) noexcept {
    c.length = grammar::read_length(f);
    c.letter = *f;
    return *f != '\0' ? f + 1 : f;
}

// The conversion that begins just after a '%' at f; returns where the format
// goes on after it (at the format's end when the conversion is cut short).
inline const char *read_conversion(const char *f, conversion &c) noexcept {
    c = conversion{};
    if (grammar::classes.of[static_cast<unsigned char>(*f)] == grammar::begins::spec &&
        !grammar::read_spec(f, c)) {
        c.unknown = true;
        return f;
    }
    return read_length_and_letter(f, c);
}

// The same for a reader that takes bare conversions only (no flag, width or
// precision), the most common: for any other, `decorated` is set and nothing
// more is read; else only the length and the letter are.
__attribute__((always_inline)) inline const char *read_bare_conversion(const char *f,
                                                                       conversion &c) noexcept {
    const grammar::begins b = grammar::classes.of[static_cast<unsigned char>(*f)];
    if (b == grammar::begins::letter) {
        c.decorated = false;
        c.length = length_modifier::none;
        c.letter = *f;
        return f + 1;
    }
    c.decorated = b == grammar::begins::spec;
    return c.decorated ? f : read_length_and_letter(f, c);
}

}  // namespace kestav
