// A caller's text as the line shows it, measured in one sweep and copied in
// one. Not installed.
//
// The rule: after every newline a tab, so that text from the caller (a
// message, a source file or sub-module name) cannot start a line that looks
// like one of the library's; and every byte a terminal may take for a control
// written as "\xNN" (two lower-case hex digits), so that none can move its
// cursor, erase, or retitle what `cat` or `tail -f` shows: the C0 controls
// (0x01 to 0x1f but the tab) and 0x7f; the C1 controls in UTF-8 (U+0080 to
// U+009F, each of their two bytes); and every byte that is not part of valid
// UTF-8, where a raw 0x9b or 0x9d is a control to a terminal that does not
// read UTF-8 and a broken sequence may swallow the bytes after it. Valid
// UTF-8 from U+00A0 on stays as it is. A rule rewrites one byte at a time:
// one search finds the next byte it rewrites, and the text between two such
// bytes is copied whole. Measuring a text therefore gives its length and the
// bytes the rule adds in the same sweep, so the line's buffer is sized once,
// and the copy applies the rule as it goes: however long the text, no byte
// is looked at a third time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <immintrin.h>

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

// For each byte: 1 when the line rewrites it, 2 for the terminating NUL, 3
// for a byte from 0x80 on, which the sequence it begins decides.
struct byte_classes {
    unsigned char of[256];
    constexpr byte_classes() noexcept : of{} {
        for (int c = 1; c < 0x20; ++c) of[c] = c == '\t' ? 0 : 1;
        of[0x7f] = 1;
        of[0] = 2;
        for (int c = 0x80; c < 0x100; ++c) of[c] = 3;
    }
};
inline constexpr byte_classes classes{};

// The length of the valid UTF-8 sequence at p (a byte from 0x80 on) when its
// character is U+00A0 or above, else 0: the line then rewrites the byte at p
// and judges the next one afresh. Each lead byte allows its second byte only
// in the range that makes the sequence the shortest form of a character that
// is not a surrogate and not above U+10FFFF (and, after 0xc2, no C1
// control). No byte after one that breaks the sequence is read, nor any
// from `room` on: a NUL ends a sequence, so a text's terminator bounds it too.
inline std::size_t sequence(const char *p, std::size_t room) noexcept {
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    const unsigned c = u[0];
    std::size_t n;
    unsigned lo = 0x80, hi = 0xbf;
    if (c < 0xc2 || c > 0xf4) return 0;  // a continuation byte, or no lead byte at all
    if (c < 0xe0) {
        n = 2;
        if (c == 0xc2) lo = 0xa0;  // U+0080 to U+009F: the C1 controls
    } else if (c < 0xf0) {
        n = 3;
        if (c == 0xe0) lo = 0xa0;       // shorter forms
        else if (c == 0xed) hi = 0x9f;  // surrogates
    } else {
        n = 4;
        if (c == 0xf0) lo = 0x90;       // shorter forms
        else if (c == 0xf4) hi = 0x8f;  // above U+10FFFF
    }
    if (room < n || u[1] < lo || u[1] > hi) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if ((u[i] & 0xc0) != 0x80) return 0;
    return n;
}

// One step of the search byte by byte: false when the line rewrites the
// byte at p, else true with p past the byte or the valid sequence there.
// `to_nul`: a sequence is bounded by the text's NUL rather than by end.
template <bool to_nul>
inline bool passes(const char *&p, const char *end) noexcept {
    const unsigned char k = classes.of[static_cast<unsigned char>(*p)];
    if (k == 0) {
        ++p;
        return true;
    }
    if (k != 3) return false;
    const std::size_t n = sequence(p, to_nul ? SIZE_MAX : static_cast<std::size_t>(end - p));
    p += n;
    return n != 0;
}

// The blocks' first look, for a byte the line may rewrite: one below 0x20,
// 0x7f, or one from 0x80 on. Adding 0x81 maps exactly those to 0x00..0xa0
// (0x7f to 0, 0x80..0xff to 1..0x80, 0x00..0x1f to 0x81..0xa0), so one
// unsigned minimum of a block's bytes tells whether it holds any.
inline constexpr char look_shift = static_cast<char>(0x81);
inline constexpr char look_last = static_cast<char>(0xa0);

// The first block of 128 bytes in [p, end) that may hold a byte the line
// rewrites, or the last place such a block starts. None read past end (the
// caller's text may end there).
__attribute__((target("avx2"))) inline const char *next_block_avx2(const char *p,
                                                                   const char *end) noexcept {
    const __m256i shift = _mm256_set1_epi8(look_shift);
    const __m256i last = _mm256_set1_epi8(look_last);
    for (; end - p >= 128; p += 128) {
        const auto *b = reinterpret_cast<const __m256i *>(p);
        const __m256i v0 = _mm256_add_epi8(_mm256_loadu_si256(b), shift),
                      v1 = _mm256_add_epi8(_mm256_loadu_si256(b + 1), shift),
                      v2 = _mm256_add_epi8(_mm256_loadu_si256(b + 2), shift),
                      v3 = _mm256_add_epi8(_mm256_loadu_si256(b + 3), shift);
        const __m256i low = _mm256_min_epu8(_mm256_min_epu8(v0, v1), _mm256_min_epu8(v2, v3));
        const __m256i any = _mm256_cmpeq_epi8(_mm256_min_epu8(low, last), low);
        if (!_mm256_testz_si256(any, any)) break;
    }
    return p;
}

__attribute__((target("avx512bw"))) inline const char *next_block_avx512(const char *p,
                                                                         const char *end) noexcept {
    const __m512i shift = _mm512_set1_epi8(look_shift);
    const __m512i last = _mm512_set1_epi8(look_last);
    for (; end - p >= 256; p += 256) {
        const auto *b = reinterpret_cast<const __m512i *>(p);
        const __m512i v0 = _mm512_add_epi8(_mm512_loadu_si512(b), shift),
                      v1 = _mm512_add_epi8(_mm512_loadu_si512(b + 1), shift),
                      v2 = _mm512_add_epi8(_mm512_loadu_si512(b + 2), shift),
                      v3 = _mm512_add_epi8(_mm512_loadu_si512(b + 3), shift);
        const __m512i low = _mm512_min_epu8(_mm512_min_epu8(v0, v1), _mm512_min_epu8(v2, v3));
        if (_mm512_cmple_epu8_mask(low, last) != 0) break;
    }
    return p;
}

inline const char *next_block_sse2(const char *p, const char *end) noexcept {
    const __m128i shift = _mm_set1_epi8(look_shift);
    const __m128i last = _mm_set1_epi8(look_last);
    for (; end - p >= 64; p += 64) {
        const auto *b = reinterpret_cast<const __m128i *>(p);
        const __m128i v0 = _mm_add_epi8(_mm_loadu_si128(b), shift),
                      v1 = _mm_add_epi8(_mm_loadu_si128(b + 1), shift),
                      v2 = _mm_add_epi8(_mm_loadu_si128(b + 2), shift),
                      v3 = _mm_add_epi8(_mm_loadu_si128(b + 3), shift);
        const __m128i low = _mm_min_epu8(_mm_min_epu8(v0, v1), _mm_min_epu8(v2, v3));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(low, last), low)) != 0) break;
    }
    return p;
}

// Whether the 16 bytes at p hold a byte the line may rewrite.
inline bool may_hold_rewritten(const char *p) noexcept {
    const __m128i v = _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)),
                                   _mm_set1_epi8(look_shift));
    const __m128i m = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(look_last)), v);
    return _mm_movemask_epi8(m) != 0;
}

// The first byte in [p, end) that the line rewrites; when there is none,
// end, or with `to_nul` the end of a valid sequence that began before end
// and ends after it. Whole blocks are passed over with a few instructions
// each (with AVX-512 or AVX2 where the processor has them); from a block
// that may hold such a byte on, 16 bytes at a time, and byte by byte (a
// sequence at a time) only where they may.
template <bool to_nul = false>
inline const char *next(const char *p, const char *end) noexcept {
    for (;;) {
        if (end - p >= 256 && __builtin_cpu_supports("avx512bw")) {
            p = next_block_avx512(p, end);
        } else if (end - p >= 128 && __builtin_cpu_supports("avx2")) {
            p = next_block_avx2(p, end);
        } else if (end - p >= 64) {
            p = next_block_sse2(p, end);
        }
        const char *const stop = end - p > 128 ? p + 128 : end;
        while (stop - p >= 16) {
            if (!may_hold_rewritten(p)) {
                p += 16;
                continue;
            }
            for (const char *const sixteen = p + 16; p < sixteen;)
                if (!passes<to_nul>(p, end)) return p;
        }
        while (p < stop)
            if (!passes<to_nul>(p, end)) return p;
        // 128 bytes of tabs and valid UTF-8 passed.
        if (p >= end) return p;
    }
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

// The bytes the rule adds to a run of known length. Out of line, as the
// search is: the formatting that calls it for the rarer cases (a "%c", a
// format the rule rewrites, vsnprintf's text) stays small enough to inline.
__attribute__((noinline)) inline std::size_t added_in(text_span t) noexcept {
    std::size_t grows = 0;
    const char *const end = t.text + t.len;
    for (const char *at = t.text; (at = rule::next(at, end)) != end; ++at)
        grows += rule::added_for(*at);
    return grows;
}

namespace rule {

// The rest of a text from p on, `grows` added before it: its length by
// strnlen (which may read ahead of the text's end, as no code of ours may),
// then the bytes the rule adds, a few KiB at a time, so that the second look
// finds them in the nearest cache. A sequence that a piece's end cuts is
// judged whole, with the bytes after it, and the next piece starts after it.
__attribute__((noinline)) inline line_text measure_long(const char *s, const char *p,
                                                        std::size_t grows) noexcept {
    constexpr std::size_t chunk = 8192;
    for (;;) {
        const std::size_t n = ::strnlen(p, chunk);
        const char *const end = p + n;
        const char *at = p;
        while ((at = next<true>(at, end)) < end) grows += added_for(*at++);
        if (n < chunk) return {{s, static_cast<std::size_t>(end - s)}, grows};
        p = at;
    }
}

}  // namespace rule

// A NUL-terminated text, its length and the bytes the rule adds: a short
// one of ASCII (most) byte by byte in one sweep, without a call; a longer
// one, or one with a byte from 0x80 on, by whole blocks.
inline line_text measure(const char *s) noexcept {
    std::size_t grows = 0;
    const char *p = s;
    for (;;) {
        // Eight bytes between two looks at how far the sweep has come.
        int i = 0;
        while (i < 8 && rule::classes.of[static_cast<unsigned char>(p[i])] == 0) ++i;
        p += i;
        if (i == 8) {
            if (p - s >= 32) break;
            continue;
        }
        // The byte is read again here rather than kept from the loop, which
        // thus takes three instructions a byte, not four.
        asm("" : "+r"(p));
        if (*p == '\0') return {{s, static_cast<std::size_t>(p - s)}, grows};
        // A byte from 0x80 on: the rest goes as a long text does, so that
        // this loop, ASCII's, stays this small.
        if (static_cast<unsigned char>(*p) >= 0x80) break;
        grows += rule::added_for(*p++);
    }
    return rule::measure_long(s, p, grows);
}

// Copies a text as the line shows it; returns the end.
inline char *put(char *out, const line_text &t) noexcept {
    if (t.grows != 0) return rule::put_rewriting(out, t.span);
    std::memcpy(out, t.span.text, t.span.len);
    return out + t.span.len;
}

}  // namespace kestav
