// The line writer formats common conversions itself and everything else
// through vsnprintf: either way the message bytes must be what vsnprintf
// gives, at the edges of the fast path and of the 4 KiB line buffer too.
#include "kestav.h"
#include "line_writer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace {

// The line the library writes for format and args.
std::string library_vline(const char *format, std::va_list *args) {
    std::FILE *f = std::tmpfile();
    if (f == nullptr) return "(no tmpfile)";
    kestav::write_line(kestav::line_sink{nullptr, fileno(f)},
                       kestav::message{"f.c", 1, "m", nullptr, KESTAV_LEVEL_INFO, format, args});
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
    }
}

}  // namespace
