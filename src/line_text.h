// A caller's text as the line shows it, measured in one sweep and copied in
// one. Not installed.
//
// The rule: after every newline a tab, so that text from the caller (a
// message, a source file or sub-module name) cannot start a line that looks
// like one of the library's; and every other control character (0x01 to
// 0x1f but the tab, and 0x7f) written as "\xNN" (two lower-case hex digits),
// so that none can move a terminal's cursor, erase, or retitle what `cat` or
// `tail -f` shows. Bytes 0x80 and above stay as they are. A rule rewrites
// one byte at a time: one search finds the next byte it rewrites, and the
// text between two such bytes is copied whole. Measuring a text therefore
// gives its length and the bytes the rule adds in the same sweep, so the
// line's buffer is sized once, and the copy applies the rule as it goes:
// however long the text, no byte is looked at a third time.
#pragma once

#include <cstddef>
#include <cstring>

namespace kestav {

// A run of bytes of a line, not terminated.
struct text_span {
    const char *text;
    std::size_t len;
};

// A caller's text and the bytes the rule adds to it in the line.
struct line_text {
    text_span span;
    std::size_t grows;
};

namespace rule {

// For each byte: 1 when the line rewrites it, 2 for the terminating NUL.
struct byte_classes {
    unsigned char of[256];
    constexpr byte_classes() noexcept : of{} {
        for (int c = 1; c < 0x20; ++c) of[c] = c == '\t' ? 0 : 1;
        of[0x7f] = 1;
        of[0] = 2;
    }
};
inline constexpr byte_classes classes{};

// The next byte at or after p that the line rewrites, or the terminating NUL.
inline const char *next(const char *p) noexcept {
    while (classes.of[static_cast<unsigned char>(*p)] == 0) ++p;
    return p;
}

// The same within [p, end): end when there is none.
inline const char *next(const char *p, const char *end) noexcept {
    while (p != end && classes.of[static_cast<unsigned char>(*p)] != 1) ++p;
    return p;
}

// What a byte that next() found becomes: the bytes added, and the bytes written.
inline std::size_t added_for(char c) noexcept { return c == '\n' ? 1 : 3; }
inline char *put(char *out, char c) noexcept {
    if (c == '\n') {
        out[0] = c;
        out[1] = '\t';
        return out + 2;
    }
    const auto b = static_cast<unsigned char>(c);
    out[0] = '\\';
    out[1] = 'x';
    out[2] = "0123456789abcdef"[b >> 4];
    out[3] = "0123456789abcdef"[b & 15];
    return out + 4;
}

// The rest of a measured text from its first rewritten byte `at` on.
__attribute__((noinline)) inline line_text measure_from(const char *s, const char *at) noexcept {
    std::size_t grows = 0;
    for (; *at != '\0'; at = next(at + 1)) grows += added_for(*at);
    return {{s, static_cast<std::size_t>(at - s)}, grows};
}

__attribute__((noinline)) inline char *put_rewriting(char *out, text_span t) noexcept {
    const char *p = t.text;
    const char *const end = p + t.len;
    for (;;) {
        const char *at = next(p, end);
        std::memcpy(out, p, static_cast<std::size_t>(at - p));
        out += at - p;
        if (at == end) return out;
        out = put(out, *at);
        p = at + 1;
    }
}

}  // namespace rule

// A NUL-terminated text, measured in one sweep: a text the rule leaves alone
// (nearly all) costs one search, as strlen would.
inline line_text measure(const char *s) noexcept {
    const char *at = rule::next(s);
    if (*at == '\0') return {{s, static_cast<std::size_t>(at - s)}, 0};
    return rule::measure_from(s, at);
}

// The bytes the rule adds to a run of known length.
inline std::size_t added_in(text_span t) noexcept {
    std::size_t grows = 0;
    const char *const end = t.text + t.len;
    for (const char *at = t.text; (at = rule::next(at, end)) != end; ++at)
        grows += rule::added_for(*at);
    return grows;
}

// Copies a text as the line shows it; returns the end.
inline char *put(char *out, const line_text &t) noexcept {
    if (t.grows != 0) return rule::put_rewriting(out, t.span);
    std::memcpy(out, t.span.text, t.span.len);
    return out + t.span.len;
}

}  // namespace kestav
