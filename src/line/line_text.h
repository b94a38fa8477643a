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

// The first block of 128 bytes in [p, end) that may hold a byte the line
// rewrites (a byte below 0x20, or 0x7f), or the last place such a block
// starts. None read past end (the caller's text may end there).
__attribute__((target("avx2"))) inline const char *next_block_avx2(const char *p,
                                                                   const char *end) noexcept {
    const __m256i below_space = _mm256_set1_epi8(0x1f);
    const __m256i del = _mm256_set1_epi8(0x7f);
    for (; end - p >= 128; p += 128) {
        const auto *b = reinterpret_cast<const __m256i *>(p);
        const __m256i v0 = _mm256_loadu_si256(b), v1 = _mm256_loadu_si256(b + 1),
                      v2 = _mm256_loadu_si256(b + 2), v3 = _mm256_loadu_si256(b + 3);
        const __m256i low = _mm256_min_epu8(_mm256_min_epu8(v0, v1), _mm256_min_epu8(v2, v3));
        const __m256i any = _mm256_or_si256(
            _mm256_cmpeq_epi8(_mm256_min_epu8(low, below_space), low),
            _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v0, del), _mm256_cmpeq_epi8(v1, del)),
                            _mm256_or_si256(_mm256_cmpeq_epi8(v2, del),
                                            _mm256_cmpeq_epi8(v3, del))));
        if (!_mm256_testz_si256(any, any)) break;
    }
    return p;
}

__attribute__((target("avx512bw"))) inline const char *next_block_avx512(const char *p,
                                                                         const char *end) noexcept {
    const __m512i below_space = _mm512_set1_epi8(0x1f);
    const __m512i del = _mm512_set1_epi8(0x7f);
    for (; end - p >= 256; p += 256) {
        const auto *b = reinterpret_cast<const __m512i *>(p);
        const __m512i v0 = _mm512_loadu_si512(b), v1 = _mm512_loadu_si512(b + 1),
                      v2 = _mm512_loadu_si512(b + 2), v3 = _mm512_loadu_si512(b + 3);
        const __m512i low = _mm512_min_epu8(_mm512_min_epu8(v0, v1), _mm512_min_epu8(v2, v3));
        const __mmask64 any = _mm512_cmple_epu8_mask(low, below_space) |
                              _mm512_cmpeq_epi8_mask(v0, del) | _mm512_cmpeq_epi8_mask(v1, del) |
                              _mm512_cmpeq_epi8_mask(v2, del) | _mm512_cmpeq_epi8_mask(v3, del);
        if (any != 0) break;
    }
    return p;
}

inline const char *next_block_sse2(const char *p, const char *end) noexcept {
    const __m128i below_space = _mm_set1_epi8(0x1f);
    const __m128i del = _mm_set1_epi8(0x7f);
    for (; end - p >= 64; p += 64) {
        const auto *b = reinterpret_cast<const __m128i *>(p);
        const __m128i v0 = _mm_loadu_si128(b), v1 = _mm_loadu_si128(b + 1),
                      v2 = _mm_loadu_si128(b + 2), v3 = _mm_loadu_si128(b + 3);
        const __m128i low = _mm_min_epu8(_mm_min_epu8(v0, v1), _mm_min_epu8(v2, v3));
        const __m128i any = _mm_or_si128(
            _mm_cmpeq_epi8(_mm_min_epu8(low, below_space), low),
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v0, del), _mm_cmpeq_epi8(v1, del)),
                         _mm_or_si128(_mm_cmpeq_epi8(v2, del), _mm_cmpeq_epi8(v3, del))));
        if (_mm_movemask_epi8(any) != 0) break;
    }
    return p;
}

// Whether the 16 bytes at p hold a byte below 0x20 or 0x7f.
inline bool may_hold_rewritten(const char *p) noexcept {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i m = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v),
                                   _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f)));
    return _mm_movemask_epi8(m) != 0;
}

// The first byte in [p, end) that the line rewrites, or end when there is
// none. Whole blocks are passed over with a few instructions each (with
// AVX-512 or AVX2 where the processor has them); from a block that may hold such a byte
// on, 16 bytes at a time, and byte by byte only where they may.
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
        for (; stop - p >= 16; p += 16) {
            if (!may_hold_rewritten(p)) continue;
            for (int i = 0; i < 16; ++i)
                if (classes.of[static_cast<unsigned char>(p[i])] == 1) return p + i;
        }
        if (stop != end) continue;  // 128 bytes whose low bytes were tabs
        for (; p != end; ++p)
            if (classes.of[static_cast<unsigned char>(*p)] == 1) return p;
        return end;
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

// The bytes the rule adds to a run of known length.
inline std::size_t added_in(text_span t) noexcept {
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
// finds them in the nearest cache.
__attribute__((noinline)) inline line_text measure_long(const char *s, const char *p,
                                                        std::size_t grows) noexcept {
    constexpr std::size_t chunk = 8192;
    for (;;) {
        const std::size_t n = ::strnlen(p, chunk);
        grows += added_in({p, n});
        p += n;
        if (n < chunk) return {{s, static_cast<std::size_t>(p - s)}, grows};
    }
}

}  // namespace rule

// A NUL-terminated text, its length and the bytes the rule adds: a short
// one (most) byte by byte in one sweep, without a call; a longer one by
// whole blocks.
inline line_text measure(const char *s) noexcept {
    std::size_t grows = 0;
    const char *p = s;
    for (;;) {
        // Eight bytes between two looks at how far the sweep has come.
        int i = 0;
        while (i < 8 && rule::classes.of[static_cast<unsigned char>(p[i])] == 0) ++i;
        p += i;
        if (i == 8) {
            if (p - s >= 32) return rule::measure_long(s, p, grows);
            continue;
        }
        if (*p == '\0') return {{s, static_cast<std::size_t>(p - s)}, grows};
        grows += rule::added_for(*p++);
    }
}

// Copies a text as the line shows it; returns the end.
inline char *put(char *out, const line_text &t) noexcept {
    if (t.grows != 0) return rule::put_rewriting(out, t.span);
    std::memcpy(out, t.span.text, t.span.len);
    return out + t.span.len;
}

}  // namespace kestav
