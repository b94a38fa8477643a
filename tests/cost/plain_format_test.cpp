// The line writer formats common conversions itself and everything else
// through vsnprintf: either way the message bytes must be what vsnprintf
// gives, at the edges of the fast path and of the 4 KiB line buffer too.
#include "kestav.h"
#include "line/line_text.h"
#include "sinks/descriptor_sink.h"
#include "line/printf_bound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <sys/types.h>
#include <unistd.h>

namespace {

// The line the library writes for format and args.
std::string library_vline(const char *format, std::va_list *args) {
    std::FILE *f = std::tmpfile();
    if (f == nullptr) return "(no tmpfile)";
    kestav::write_to_descriptor(fileno(f), kestav::message{"f.c", 1, "m", nullptr,
                                                           KESTAV_LEVEL_INFO, format, args});
    std::string line;
    std::rewind(f);
    for (int c; (c = std::fgetc(f)) != EOF;) line += static_cast<char>(c);
    std::fclose(f);
    return line;
}

std::string library_line(const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string line = library_vline(format, &args);
    va_end(args);
    return line;
}

// Its message part.
std::string library_message(const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    const std::string line = library_vline(format, &args);
    va_end(args);
    const std::size_t start = line.find(") m: ");
    if (start == std::string::npos || line.empty() || line.back() != '\n')
        return "(bad line) " + line;
    return line.substr(start + 5, line.size() - start - 6);
}

// What vsnprintf makes of it, cut at a NUL as a text line is.
std::string reference(const char *format, ...) {
    std::va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, again);
    va_end(again);
    va_end(args);
    return std::string(out.c_str());
}

#define SAME_AS_VSNPRINTF(...) \
    EXPECT_EQ(library_message(__VA_ARGS__), reference(__VA_ARGS__)) << #__VA_ARGS__

TEST(PlainFormat, ConversionsMatchVsnprintf) {
    SAME_AS_VSNPRINTF("user %s logged in from %d", "alice", 4217);
    SAME_AS_VSNPRINTF("%d %d %d %i", INT_MIN, INT_MAX, 0, -5);
    SAME_AS_VSNPRINTF("%u %u %lu %llu %zu", 0u, UINT_MAX, ULONG_MAX, ULLONG_MAX,
                      static_cast<std::size_t>(123));
    SAME_AS_VSNPRINTF("%ld %lld %zd %li %lli", LONG_MIN, LLONG_MIN, static_cast<ssize_t>(-4), 7L,
                      8LL);
    SAME_AS_VSNPRINTF("%s|%s|%s", static_cast<const char *>(nullptr), "", "%d%%");
    SAME_AS_VSNPRINTF("%c|%c|%%|100%%", 'a', 300);
    SAME_AS_VSNPRINTF("x%cy%dz", 0, 5);
    SAME_AS_VSNPRINTF("no conversion at all", 0);
    SAME_AS_VSNPRINTF("%s", "");
    // Not for the fast path: flags, width, precision, other conversions and lengths.
    SAME_AS_VSNPRINTF("%5d|%-3s|%.2s|%x|%X|%o|%p|%e|%g", 42, "ab", "xyz", 255, 255, 8,
                      static_cast<void *>(nullptr), 1.0, 2.5);
    SAME_AS_VSNPRINTF("%hd %hhu %jd %td %+d % d %05d %#x %*d|%.*s", 1, 2, static_cast<intmax_t>(3),
                      static_cast<ptrdiff_t>(4), 1, 2, 3, 4, 4, 1, 2, "abc");
    SAME_AS_VSNPRINTF("%2$d %1$s", "pos", 9);
    SAME_AS_VSNPRINTF("%Lf", 1.0L);
}

TEST(PlainFormat, ConversionsAfterANulStillRun) {
    int count = -1;
    library_message("%c|%s%n|", 0, "after", &count);
    EXPECT_EQ(count, 7);
}

TEST(PlainFormat, TextsAroundTheBufferSizeMatch) {
    std::string text(6000, 'q');
    for (std::size_t len = 3950; len < 4150; len += 9) {
        const std::string s = text.substr(0, len);
        SAME_AS_VSNPRINTF("%s", s.c_str());
        SAME_AS_VSNPRINTF("%s%d", s.c_str(), 12345);
        SAME_AS_VSNPRINTF("[%s]%s", s.c_str() + len / 2, s.c_str() + len / 3);
        SAME_AS_VSNPRINTF("%-1s%s", "", s.c_str());  // through vsnprintf
    }
    // The edge itself: messages that make the line 4 KiB (the writer's own
    // buffer) and two bytes either side.
    const std::size_t header = library_line("%s", "").size() - 1;
    for (std::size_t line = 4096 - 2; line <= 4096 + 2; ++line) {
        const std::string s = text.substr(0, line - header - 1);
        SAME_AS_VSNPRINTF("%s", s.c_str());
        SAME_AS_VSNPRINTF("%s%d", s.c_str() + 5, 12345);
        SAME_AS_VSNPRINTF("%-1s%s", "", s.c_str());
        SAME_AS_VSNPRINTF("%1$s", s.c_str());  // not measured before vsnprintf
    }
}

// Past the buffer's end: pieces kept while the rest is measured, more pieces
// than are kept, a NUL there, and conversions only vsnprintf formats.
TEST(PlainFormat, LongMessagesMatch) {
    const std::string text(60000, 'q');
    const char *t = text.c_str();
    const std::string part(250, 'r');
    const char *p = part.c_str();
    SAME_AS_VSNPRINTF("%s", t);
    SAME_AS_VSNPRINTF("%s %d %c %u %% %s", t, -3, 'x', 9u, t);
    SAME_AS_VSNPRINTF("%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|"
                      "%s|%s|%s|%s|%s|%s|%d",
                      p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p,
                      p, p, p, p, 30);
    SAME_AS_VSNPRINTF("%s%c%s", t, 0, t);
    SAME_AS_VSNPRINTF("%s%c%5d", t, 0, 4);
    SAME_AS_VSNPRINTF("%s %5s %x", t, t, 255);
    SAME_AS_VSNPRINTF("%.*s|%-*s|%*d", 40000, t, -70000, "left", 65000, 1);
    SAME_AS_VSNPRINTF("%f %Lf %e %g %a %La %.3000f", 1e300, LDBL_MAX, -DBL_MAX, DBL_MIN, 1.5,
                      -LDBL_MAX, 1.0 / 3);
    int count = 0;
    SAME_AS_VSNPRINTF("%ls %lc %.3ls %p %n%s", L"wide", L'w', L"truncated",
                      static_cast<const void *>(&text), &count, t);
}

// What vsnprintf prints for format and its arguments, and the bound of it.
void check_bound(const char *format, ...) {
    std::va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    const std::size_t bound = kestav::printf_bound(format, &args);
    const int n = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    va_end(args);
    ASSERT_GE(n, 0) << format;
    EXPECT_NE(bound, kestav::no_bound) << format;
    EXPECT_GE(bound, static_cast<std::size_t>(n)) << format;
    // Not much more: the buffer is grown to it.
    EXPECT_LE(bound, static_cast<std::size_t>(n) + 1024) << format;
}

TEST(PrintfBound, AtLeastWhatVsnprintfPrints) {
    const std::string text(5000, 'b');
    check_bound("plain text only");
    check_bound("%d %i %u %o %x %X %#o %#x %+d % d", INT_MIN, INT_MAX, UINT_MAX, UINT_MAX, 255u,
                255u, 8u, 255u, 1, 2);
    check_bound("%hhd %hd %ld %lld %jd %zd %td %Lx %qu", 1, 2, LONG_MIN, LLONG_MIN, INTMAX_MIN,
                static_cast<ssize_t>(-1), static_cast<ptrdiff_t>(-2), ULLONG_MAX, ULLONG_MAX);
    check_bound("%.300d|%-300d|%0300d|%*d|%.*d|%*.*d", 5, 6, 7, -400, 8, 500, 9, 20, 30, 10);
    check_bound("%s|%.10s|%.*s|%20s|%s", text.c_str(), text.c_str(), 100, text.c_str(), "x",
                static_cast<const char *>(nullptr));
    check_bound("%c%c%lc|%ls|%.2ls", 'a', 0, L'b', L"wide text", L"wide");
    int count = 0;
    check_bound("%p %p %20p %n", static_cast<const void *>(&text), static_cast<void *>(nullptr),
                static_cast<const void *>(&text), &count);
    check_bound("%f|%F|%e|%E|%g|%G|%a|%A", DBL_MAX, -DBL_MAX, DBL_MIN, 1e300, 1e-300, 1e300,
                DBL_MAX, -DBL_MIN);
    check_bound("%Lf|%Le|%Lg|%La|%.0Lf", LDBL_MAX, LDBL_MAX, LDBL_MIN, LDBL_MAX, -LDBL_MAX);
    check_bound("%#.0f|%.500f|%.500e|%.500g|%.500a", 1.0, 1.0 / 3, DBL_MAX, 1.0 / 7, 0.1);
    check_bound("%f %f %f %5.1f %lf", 0.0, -0.0, 1e-310, 123456.789, 2.5);
    check_bound("%f %e %g %a", HUGE_VAL, -HUGE_VAL, NAN, -NAN);
    errno = ENOENT;
    check_bound("%m|%20m|%.3m");
    errno = 12345;
    check_bound("%m");
    check_bound("100%% %5%");
}

std::size_t bound_of(const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    const std::size_t bound = kestav::printf_bound(format, &args);
    va_end(args);
    return bound;
}

TEST(PrintfBound, NoneForWhatItDoesNotKnow) {
    // Each format stops before it would take an argument.
    for (const char *format : {"%1$s", "%*1$d", "%.*1$d", "%'d", "%Id", "%hs", "%hhc", "%C", "%S",
                               "%k", "trailing %", "%2147483648d", "%.2147483648d"})
        EXPECT_EQ(bound_of(format), kestav::no_bound) << format;
}

// The character a UTF-8 sequence at p (of at most `room` bytes) encodes and
// its length, decoded bit by bit; 0 bytes when it is no sequence at all.
struct decoded {
    std::uint32_t c;
    std::size_t len;
};
decoded decode(const unsigned char *p, std::size_t room) {
    std::size_t len = p[0] >= 0xf0 ? 4 : p[0] >= 0xe0 ? 3 : p[0] >= 0xc0 ? 2 : 0;
    if (p[0] >= 0xf8 || len == 0 || len > room) return {0, 0};
    std::uint32_t c = p[0] & (0x7f >> len);
    for (std::size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xc0) != 0x80) return {0, 0};
        c = c << 6 | (p[i] & 0x3f);
    }
    return {c, len};
}

// A text as the line shows it, byte by byte: a character of valid UTF-8 (in
// its shortest form, no surrogate, at most U+10FFFF) from U+00A0 on as it
// is, a newline followed by a tab, the tab as it is, and every other byte
// below 0x20, 0x7f and from 0x80 on as \xNN.
std::string shown(const std::string &text) {
    std::string out;
    const auto *u = reinterpret_cast<const unsigned char *>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char b = u[i];
        if (b >= 0x80) {
            const decoded d = decode(u + i, text.size() - i);
            const std::size_t shortest = d.c < 0x80 ? 1 : d.c < 0x800 ? 2 : d.c < 0x10000 ? 3 : 4;
            if (d.len != 0 && d.len == shortest && d.c >= 0xa0 && d.c <= 0x10ffff &&
                (d.c < 0xd800 || d.c > 0xdfff)) {
                out.append(text, i, d.len);
                i += d.len;
                continue;
            }
        }
        if (b == '\n') {
            out += "\n\t";
        } else if ((b < 0x20 && b != '\t') || b >= 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        } else {
            out += static_cast<char>(b);
        }
        ++i;
    }
    return out;
}

// The block-wise search of long texts against the byte-by-byte rule: every
// length around the block sizes and the 8 KiB pieces a long text is measured
// in, rewritten bytes and sequences at the edges and inside, blocks of tabs,
// of valid UTF-8 and of bytes from 0x80 on, which the blocks' first look
// takes for rewritten ones.
TEST(LineText, LongTextsAsByteByByte) {
    // One byte, and sequences of UTF-8 kept and rewritten: C1 controls,
    // broken and cut sequences, longer forms, surrogates, above U+10FFFF.
    const std::vector<std::string> specials = {"\n",
                                               "\x1b",
                                               "\x7f",
                                               "\x01",
                                               "\x1f",
                                               "\r",
                                               "\xc2\x9b",
                                               "\xc2\x9d",
                                               "\xc2\x80",
                                               "\xc2\x9f",
                                               "\xc2\xa0",
                                               "\xc3\xa9",
                                               "\xdf\xbf",
                                               "\xe2\x82\xac",
                                               "\xe2\x82",
                                               "\xe0\xa0\x80",
                                               "\xe0\x9f\xbf",
                                               "\xed\x9f\xbf",
                                               "\xed\xa0\x80",
                                               "\xef\xbf\xbf",
                                               "\xf0\x9f\x98\x80",
                                               "\xf0\x8f\xbf\xbf",
                                               "\xf4\x8f\xbf\xbf",
                                               "\xf4\x90\x80\x80",
                                               "\xf0\x9f\x98",
                                               "\x9b",
                                               "\x9d",
                                               "\xc0\xaf",
                                               "\xc1\xbf",
                                               "\xf5\x80\x80\x80",
                                               "\xff",
                                               "\xfe",
                                               "\xc3",
                                               "\xc3\xc3\xa9",
                                               "\xe2\x82\x82\xac"};
    std::vector<std::string> texts;
    for (const std::size_t len : {1,   15,  16,  17,  33,  63,  64,   65,   127,  128, 129,
                                  255, 256, 257, 300, 511, 513, 1000, 8191, 8192, 8193}) {
        for (const std::string &special : specials) {
            for (const std::size_t at : {std::size_t{0}, len / 3, len - 1, len - 2,
                                         std::size_t{8190}, std::size_t{8191}}) {
                if (at >= len) continue;
                std::string t(len, 'a');
                t.replace(at, 1, special);
                texts.push_back(t);
            }
        }
        texts.emplace_back(len, 'z');
        std::string tabs(len, '\t');
        tabs[len - 1] = '\x1b';
        texts.push_back(tabs);
        std::string high;
        for (std::size_t i = 0; i < len; ++i) high += static_cast<char>(0x80 + i % 0x80);
        texts.push_back(high);
        texts.push_back(high + "\x7f" + std::string(len, '\t') + "\n");
        // Valid UTF-8 of one to four bytes a character, which the blocks
        // stop at and the bytes pass; then one C1 control.
        std::string utf8;
        while (utf8.size() < len) utf8 += "\xc3\xa9z\xe2\x82\xac\xf0\x9f\x98\x80\xc2\xa0";
        texts.push_back(utf8);
        texts.push_back(utf8 + "\xc2\x85");
    }
    // Each processor's block search, where it has it, stops at the first
    // block that holds a byte other than 0x20 to 0x7e, and passes no such byte.
    const auto printable = [](char c) { return c >= 0x20 && c < 0x7f; };
    struct block_search {
        const char *(*next)(const char *, const char *) noexcept;
        std::ptrdiff_t size;
        bool here;
    };
    const block_search searches[] = {
        {kestav::rule::next_block_sse2, 64, true},
        {kestav::rule::next_block_avx2, 128, __builtin_cpu_supports("avx2") != 0},
        {kestav::rule::next_block_avx512, 256, __builtin_cpu_supports("avx512bw") != 0},
    };
    for (const std::string &t : texts) {
        const char *const end = t.data() + t.size();
        for (const block_search &b : searches) {
            if (!b.here) continue;
            const char *at = b.next(t.data(), end);
            EXPECT_TRUE(std::all_of(t.data(), at, printable)) << b.size;
            if (end - at >= b.size) {
                EXPECT_FALSE(std::all_of(at, at + b.size, printable)) << b.size;
            }
        }
        const kestav::line_text measured = kestav::measure(t.c_str());
        const std::string want = shown(t);
        EXPECT_EQ(measured.span.len, t.size());
        EXPECT_EQ(measured.span.len + measured.grows, want.size()) << t.size();
        std::string out(measured.span.len + measured.grows, '\0');
        EXPECT_EQ(kestav::put(out.data(), measured), out.data() + out.size());
        EXPECT_TRUE(out == want) << t.size() << " bytes";
        EXPECT_EQ(kestav::added_in({t.data(), t.size()}), measured.grows);
    }
}

}  // namespace
