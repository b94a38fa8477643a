// A long message is formatted once: by the line writer's own formatting
// without vsnprintf, or by one vsnprintf into a buffer that holds it all. A
// vsnprintf that runs out of room (to learn the length) is many times slower
// than the copy it stands for. Counted by this program's own vsnprintf,
// which the library's calls reach before the C library's.
#include "kestav.h"
#include "sinks/descriptor_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <dlfcn.h>
#include <string>
#include <vector>

namespace {

// Counts pass through two globals. count_line zeroes g_count, raises g_counting around one write
// to a temporary file, then returns the tally with the message read back. The two replacement
// functions below forward to the next definition and hand its result to count, which ignores calls
// made while the flag is down.
struct call_count {
    int calls = 0;
    int short_of_room = 0;  // calls that printed less than the whole text
};
bool g_counting;
call_count g_count;

using vsnprintf_fn = int (*)(char *, std::size_t, const char *, std::va_list);
using vsnprintf_chk_fn = int (*)(char *, std::size_t, int, std::size_t, const char *, std::va_list);

template <typename F>
F next_definition(const char *name) {
    // One cache for each F, not for each name. The two callers use different pointer types, so
    // each has its own; two names of one type would share the first one's function.
    static std::atomic<void *> cache{nullptr};
    void *f = cache.load();
    if (f == nullptr) {
        // RTLD_NEXT skips this program's own definition; calling vsnprintf by name here would
        // recurse without end.
        f = dlsym(RTLD_NEXT, name);
        if (f == nullptr) std::abort();
        cache.store(f);
    }
    return reinterpret_cast<F>(f);
}

void count(std::size_t room, int result) {
    if (!g_counting) return;
    ++g_count.calls;
    // The result leaves out the ending NUL, so equal to room is already cut: room 10 and result 10
    // means 9 characters were stored. A measuring call with room 0 counts as short too. A negative
    // result is an error and counts only as a call.
    if (result >= 0 && static_cast<std::size_t>(result) >= room) ++g_count.short_of_room;
}

}  // namespace

extern "C" int vsnprintf(char *s, std::size_t n, const char *format, std::va_list args) noexcept {
    const int r = next_definition<vsnprintf_fn>("vsnprintf")(s, n, format, args);
    count(n, r);
    return r;
}

// Fortified builds call this name instead of vsnprintf, and those calls must be counted too.
extern "C" int __vsnprintf_chk(char *s, std::size_t n, int flag, std::size_t size,
                               const char *format, std::va_list args) noexcept {
    const int r = next_definition<vsnprintf_chk_fn>("__vsnprintf_chk")(s, n, flag, size, format,
                                                                       args);
    count(n, r);
    return r;
}

namespace {

// The calls of vsnprintf one line makes, and the line's message.
call_count count_line(std::string &message, const char *format, ...) {
    std::FILE *f = std::tmpfile();
    // No case expects -1, so a missing temporary file fails the test.
    if (f == nullptr) return {-1, -1};
    std::va_list args;
    va_start(args, format);
    g_count = {};
    g_counting = true;
    kestav::write_to_descriptor(fileno(f), kestav::message{"f.c", 1, "m", nullptr,
                                                           KESTAV_LEVEL_INFO, format, &args});
    g_counting = false;
    va_end(args);
    std::string line;
    std::rewind(f);
    // An int keeps EOF apart from a 0xff byte.
    for (int c; (c = std::fgetc(f)) != EOF;) line += static_cast<char>(c);
    std::fclose(f);
    const std::size_t start = line.find(") m: ");
    // 5 is the length of ") m: ". The line's newline stays, so each wanted text ends in one.
    message = start == std::string::npos ? line : line.substr(start + 5);
    return g_count;
}

TEST(FormatOnce, LongMessagesAreFormattedOnceWithRoomForAll) {
    const std::string text(60000, 't');
    const char *t = text.c_str();
    const std::string part(300, 'p');
    const char *p = part.c_str();
    struct {
        const char *name;
        int vsnprintf_calls;
        std::string want;
        std::string got;
        call_count count;
    } cases[] = {
        {"plain, one text", 0, text + "\n", {}, {}},
        {"plain, texts and numbers after the buffer's end",
         0,
         text + " 7 " + text + " 42\n",
         {},
         {}},
        {"plain, more pieces after the buffer's end than are kept", 0, {}, {}, {}},
        {"printf's, width and precision",
         1,
         "[" + text + "]   7|" + text.substr(0, 50000) + "\n",
         {},
         {}},
        {"printf's, after a plain text", 1, text + " 0x2a\n", {}, {}},
    };
    // 40 pieces of 301 bytes, 12040 before the newline.
    for (int i = 0; i < 40; ++i) cases[2].want += part + "|";
    cases[2].want += "\n";
    cases[0].count = count_line(cases[0].got, "%s", t);
    cases[1].count = count_line(cases[1].got, "%s %d %s %u", t, 7, t, 42u);
    cases[2].count = count_line(cases[2].got,
                                "%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|"
                                "%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|",
                                p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p,
                                p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p);
    // Width 1 adds no padding to 60000 characters, but takes the format off the plain path. The
    // precision is passed as an int, as .* requires.
    cases[3].count = count_line(cases[3].got, "[%-1s]%4d|%.*s", t, 7, 50000, t);
    cases[4].count = count_line(cases[4].got, "%s %#x", t, 42);
    for (const auto &c : cases) {
        EXPECT_EQ(c.count.calls, c.vsnprintf_calls) << c.name;
        EXPECT_EQ(c.count.short_of_room, 0) << c.name;
        // Compared as a bool so that a failure prints sizes, not texts of up to 120000 bytes.
        EXPECT_TRUE(c.got == c.want)
            << c.name << ": " << c.got.size() << " bytes, not " << c.want.size();
    }
}

}  // namespace
