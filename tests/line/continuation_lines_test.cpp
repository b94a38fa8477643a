// Text that holds newlines (in the message, the source file name or the
// sub-module name) cannot start a line of its own: every newline before the
// line's final one is followed by a tab, so that only a message's first line
// begins with "[" and a reader (or imfile's startmsg.regex) keeps the record
// whole. Every other control character (0x01 to 0x1f but the tab, 0x7f, and
// U+0080 to U+009F in UTF-8) and every byte that is not part of valid UTF-8
// is written as \xNN, so that none can forge what a terminal shows (a
// carriage return that puts a CRIT line over the real one, an escape or CSI
// sequence that erases it); valid UTF-8 from U+00A0 on is kept. The result
// counts the bytes written, tabs and escapes included.
#include <kestav.h>

#include "harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A line that the shipped rulebase would take for a genuine CRIT record.
constexpr const char *forged = "[12/24/2026 13:45:13] CRIT:(auth.c,99) auth.root: root changed";

// A line's texts from the caller: as given, and as the line shows them.
struct texts {
    std::string file, submodule, message;
};
struct text_case {
    const char *name;
    texts given, written;
};

// Lines of text that begin with "[".
std::size_t bracket_starts(const std::string &text) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < text.size();) {
        n += text[at] == '[';
        const std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return n;
}

// 0x01 to 0x1f and 0x7f, in order.
std::string every_control() {
    std::string s;
    for (char c = 1; c < 0x20; ++c) s += c;
    return s + '\x7f';
}

TEST(ContinuationLines, EveryInnerNewlineIsFollowedByATab) {
    const std::string f = forged;
    const std::vector<text_case> cases = {
        {"message", {"net.c", "tcp", "user bob\n" + f}, {"net.c", "tcp", "user bob\n\t" + f}},
        {"message ending in a newline", {"net.c", "tcp", "done\n"}, {"net.c", "tcp", "done\n\t"}},
        {"newlines in a row", {"net.c", "tcp", "a\n\n\nb"}, {"net.c", "tcp", "a\n\t\n\t\n\tb"}},
        {"only newlines", {"net.c", "tcp", "\n\n"}, {"net.c", "tcp", "\n\t\n\t"}},
        // Longer than the writer's stack buffer, so the line is on the heap.
        {"long message",
         {"net.c", "tcp", std::string(6000, 'x') + "\n" + f + "\n" + std::string(3000, 'y')},
         {"net.c", "tcp", std::string(6000, 'x') + "\n\t" + f + "\n\t" + std::string(3000, 'y')}},
        // modules=tcp* lets the forged sub-module through.
        {"sub-module", {"net.c", "tcp\n" + f, "x"}, {"net.c", "tcp\n\t" + f, "x"}},
        {"source file", {"a.c\n" + f, "tcp", "x"}, {"a.c\n\t" + f, "tcp", "x"}},
        {"carriage return",
         {"net.c", "tcp", "user bob\r" + f},
         {"net.c", "tcp", "user bob\\x0d" + f}},
        {"escape sequences",
         {"net.c", "tcp", "\x1b]0;title\x07\x1b[2K\x1b[1A gone"},
         {"net.c", "tcp", "\\x1b]0;title\\x07\\x1b[2K\\x1b[1A gone"}},
        {"every control character",
         {"net.c", "tcp", every_control()},
         {"net.c", "tcp",
          "\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08\t\n\t\\x0b\\x0c\\x0d\\x0e\\x0f\\x10\\x11\\x12\\"
          "x13"
          "\\x14\\x15\\x16\\x17\\x18\\x19\\x1a\\x1b\\x1c\\x1d\\x1e\\x1f\\x7f"}},
        {"valid UTF-8 kept",
         {"net.c", "tcp", "caf\xc3\xa9 \xc2\xa0\xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
         {"net.c", "tcp", "caf\xc3\xa9 \xc2\xa0\xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"}},
        // CSI erasing the line and going to its start, a forged line, OSC
        // setting the title: as UTF-8, then as single bytes.
        {"C1 controls in UTF-8",
         {"net.c", "tcp",
          "\xc2\x9b"
          "2K\xc2\x9b"
          "1G" +
              f +
              "\xc2\x9d"
              "0;owned\xc2\x9c \xc2\x80\xc2\x9f"},
         {"net.c", "tcp",
          "\\xc2\\x9b2K\\xc2\\x9b1G" + f + "\\xc2\\x9d0;owned\\xc2\\x9c \\xc2\\x80\\xc2\\x9f"}},
        {"bytes that are not UTF-8",
         {"net.c", "tcp",
          "\x9b"
          "2K\x9d"
          "0;t\x9c \x80\xff\xfe \xc3 \xe2\x82! \xed\xa0\x80 \xc0\xaf"},
         {"net.c", "tcp",
          "\\x9b2K\\x9d0;t\\x9c \\x80\\xff\\xfe \\xc3 \\xe2\\x82! \\xed\\xa0\\x80 \\xc0\\xaf"}},
        {"cut sequence at the end",
         {"net.c", "tcp", "ok \xe2\x82"},
         {"net.c", "tcp", "ok \\xe2\\x82"}},
        {"long message with escapes",
         {"net.c", "tcp", std::string(6000, 'x') + "\r" + f + "\x1b[2K"},
         {"net.c", "tcp", std::string(6000, 'x') + "\\x0d" + f + "\\x1b[2K"}},
        {"long message with C1 controls",
         {"net.c", "tcp",
          std::string(6000, 'x') +
              "\xc2\x9b"
              "2K\x9b"
              "1G\xc3\xa9" +
              f},
         {"net.c", "tcp", std::string(6000, 'x') + "\\xc2\\x9b2K\\x9b1G\xc3\xa9" + f}},
        {"control characters in the names",
         {"a.c\x1b[1A", "tcp\r", "x"},
         {"a.c\\x1b[1A", "tcp\\x0d", "x"}},
        {"C1 controls and broken UTF-8 in the names",
         {"a\xc3\xa9.c\xc2\x9b"
          "1A",
          "tcp\x9d"
          "0;t\xc2\x9c",
          "x"},
         {"a\xc3\xa9.c\\xc2\\x9b1A", "tcp\\x9d0;t\\xc2\\x9c", "x"}},
    };
    kt::temp_dir dir;
    const std::string log = dir.file("net.log");
    kt::write_config("net=outputto=/dev/stdout:modules=tcp*\nnetfile=outputto=" + log +
                     ":modules=tcp*\n");
    const auto line_of = [](const char *module, const texts &t) {
        return kt::log_line("INFO", t.file.c_str(), 7, module, t.submodule.c_str(), t.message);
    };
    std::string out, in_file;
    for (const text_case &c : cases) {
        out += line_of("net", c.written) + line_of("net", c.written);
        in_file += line_of("netfile", c.written);
    }
    // A newline from "%c", and one in the format itself.
    out += line_of("net", {"net.c", "tcp", "a\n\tb\n\tc"});
    // A carriage return from "%c", and an escape in the format itself.
    out += line_of("net", {"net.c", "tcp", "\\x0d|\\x1b[2K"});
    const auto r = kt::run_child([&] {
        KT_REQUIRE(kestav_init() == 0);
        for (const text_case &c : cases) {
            const texts &t = c.given;
            // The masked stamp is 7 characters, the real one 21.
            const int length = static_cast<int>(line_of("net", c.written).size() + 14);
            // "%s" takes the writer's own formatting, "%.*s" printf's.
            KT_REQUIRE(_kestav(t.file.c_str(), 7, "net", t.submodule.c_str(), KESTAV_LEVEL_INFO,
                               "%s", t.message.c_str()) == length);
            KT_REQUIRE(_kestav(t.file.c_str(), 7, "net", t.submodule.c_str(), KESTAV_LEVEL_INFO,
                               "%.*s", static_cast<int>(t.message.size()),
                               t.message.c_str()) == length);
            KT_REQUIRE(_kestav(t.file.c_str(), 7, "netfile", t.submodule.c_str(), KESTAV_LEVEL_INFO,
                               "%s", t.message.c_str()) == length + 4);
        }
        KT_REQUIRE(_kestav("net.c", 7, "net", "tcp", KESTAV_LEVEL_INFO, "a%cb\nc", '\n') > 0);
        KT_REQUIRE(_kestav("net.c", 7, "net", "tcp", KESTAV_LEVEL_INFO, "%c|\x1b[2K", '\r') > 0);
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, out, ""));
    const std::string written = kt::read_file(log);
    EXPECT_EQ(kt::mask_stamps(written), in_file);
    // Only the first line of each message begins with "[".
    EXPECT_EQ(bracket_starts(r.out), 2 * cases.size() + 2);
    EXPECT_EQ(bracket_starts(written), cases.size());
}

// A configuration may give a module's name any bytes but '=' and a newline:
// the line shows it by the same rule, in a file and in a system logger
// record alike (the module's own filters still match the name as given).
TEST(ContinuationLines, ModuleNamesByTheSameRule) {
    const std::string name = "m\x1b[2K\xc2\x9b"
                             "1G\r\xff\xc3\xa9";
    const std::string shown = "m\\x1b[2K\\xc2\\x9b1G\\x0d\\xff\xc3\xa9";
    kt::temp_dir dir;
    const std::string log = dir.file("m.log");
    kt::write_config(name + "=outputto=" + log + ":modules=tcp\n");
    const auto r = kt::run_child([&] {
        KT_REQUIRE(kestav_init() == 0);
        const std::string line = kt::log_line("INFO", "m.c", 7, shown.c_str(), "tcp", "x");
        KT_REQUIRE(_kestav("m.c", 7, name.c_str(), "tcp", KESTAV_LEVEL_INFO, "x") ==
                   static_cast<int>(line.size() + 14));
        KT_REQUIRE(_kestav("m.c", 7, name.c_str(), "udp", KESTAV_LEVEL_INFO, "x") == 0);
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, "", ""));
    EXPECT_EQ(kt::mask_stamps(kt::read_file(log)),
              kt::log_line("INFO", "m.c", 7, shown.c_str(), "tcp", "x"));
}

}  // namespace
