// What lines do to a terminal: texts that try to forge, erase or retitle, in
// the message, the source file name and the sub-module name, logged to
// standard output and to a file, then shown by a VT100/ECMA-48 terminal
// emulator (render.py, pyte); and a module's name the configuration gave
// such bytes. No text may move the cursor, erase, set a title
// or do anything but show itself, line for line, on a terminal that reads
// UTF-8; nor, where the text is not valid UTF-8 from U+0080 on, on one with
// an 8-bit character set, which takes the byte 0x9b for CSI. (To such a
// terminal the bytes of valid UTF-8, which the line keeps, may be controls:
// the second byte of U+00DB is 0x9b.)
#include <kestav.h>

#include "harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// The line of a CRIT record, as a text would forge it.
constexpr const char *forged =
    "[01/04/2027 09:00:00] INFO:(pam.c,88) auth.pam: session opened for user root";

struct terminal_case {
    const char *name;
    std::string file, submodule, message;
    bool any_terminal;  // also shown as it is by an 8-bit terminal
};

std::vector<terminal_case> cases() {
    const std::string f = forged;
    return {
        // CSI erasing the line and going back to its start, the forged line,
        // OSC setting the title, ST: in UTF-8, then as single bytes.
        {"C1 controls in UTF-8", "pam.c", "pam",
         "\xc2\x9b"
         "2K\xc2\x9b"
         "1G" +
             f +
             "\xc2\x9d"
             "0;owned\xc2\x9c",
         true},
        {"C1 controls as bytes", "pam.c", "pam",
         "\x9b"
         "2K\x9b"
         "1G" +
             f +
             "\x9d"
             "0;owned\x9c",
         true},
        // Cursor up, next line, reverse index, tab stop, DCS, SOS, PM, APC.
        {"single C1 controls", "pam.c", "pam",
         "a\xc2\x9b"
         "1A b\xc2\x85 c\xc2\x8d d\xc2\x88 e\xc2\x90q\xc2\x9c f\xc2\x98 g\xc2\x9e "
         "h\xc2\x9f i\xc2\x84",
         true},
        {"escape sequences", "pam.c", "pam",
         "\x1b[2K\x1b[1A\x1b]0;owned\x07\x1b[H\x1b[2J\x1b"
         "7\x1b"
         "8\x1b"
         "c\x1b[6n",
         true},
        {"C0 controls", "pam.c", "pam", "abc\rdef\bX\x0bY\x0cZ\x07\x0e\x0f\x7f", true},
        // A sequence cut short before a control, a lead byte without its
        // continuation, continuation bytes alone, longer forms, surrogates.
        {"broken UTF-8", "pam.c", "pam",
         "\xe2\x82\xc2\x9b"
         "2K \xf0\x9f\x9b"
         "1G \xc3 \x80\x9d"
         "0;t\x9c \xc0\x9b \xed\xa0\x80 "
         "\xf4\x90\x80\x80 \xff\xfe \xe2\x82",
         true},
        {"valid UTF-8", "pam.c", "pam", "caf\xc3\xa9 \xe2\x82\xac \xc2\xa0 \xc3\x9b \xd0\xaf",
         false},
        {"in the source file and sub-module names",
         "pam.c\xc2\x9b"
         "2K\x1b[1A\r",
         "pam\x9d"
         "0;owned\x9c\xc2\x9b"
         "1G",
         "x", true},
        {"newlines", "pam.c", "pam",
         "ok\n" + f +
             "\n\xc2\x9b"
             "1A" +
             f,
         true},
    };
}

class TerminalView : public ::testing::Test {
protected:
    // What render.py says of the file in `mode` ("utf8" or "8bit"): nothing
    // when the terminal did nothing but show the text.
    static std::string rendered(const char *mode, const std::string &path) {
        return kt::output_of(std::string(KESTAV_PYTE_PYTHON) + " " + KESTAV_RENDER_SCRIPT + " " +
                             mode + " " + path + " 2>&1");
    }
};

TEST_F(TerminalView, NoTextMovesTheCursorErasesOrSetsATitle) {
    kt::temp_dir dir;
    const std::string all = dir.file("all.log"), eight_bit = dir.file("8bit.log");
    // A module's name from the configuration, with CSI, OSC and ESC in it.
    const std::string module = "t\xc2\x9b"
                               "2K\x9b"
                               "1G\x1b[1A\x9d"
                               "0;owned\x9cx";
    kt::write_config("term=outputto=/dev/stdout\ntermfile=outputto=" + all + "\nterm8=outputto=" +
                     eight_bit + "\n" + module + "=outputto=" + eight_bit + "\n");
    const std::vector<terminal_case> list = cases();
    const kt::child_result r = kt::run_child([&] {
        KT_REQUIRE(kestav_init() == 0);
        for (const terminal_case &c : list) {
            for (const char *module : {"term", "termfile", "term8"}) {
                if (module == std::string("term8") && !c.any_terminal) continue;
                KT_REQUIRE(_kestav(c.file.c_str(), 88, module, c.submodule.c_str(),
                                   KESTAV_LEVEL_CRIT, "%s", c.message.c_str()) > 0);
            }
        }
        KT_REQUIRE(_kestav("pam.c", 88, module.c_str(), "pam", KESTAV_LEVEL_CRIT, "%s", forged) >
                   0);
        kestav_uninit();
        return 0;
    });
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string out = dir.file("stdout.log");
    std::ofstream(out, std::ios::binary) << r.out;
    // Every line written, one per case, before anything is shown.
    const auto records = [](const std::string &text) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = text.find("] CRIT:(", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    ASSERT_EQ(records(r.out), list.size()) << r.out;
    ASSERT_EQ(records(kt::read_file(all)), list.size());

    EXPECT_EQ(rendered("utf8", out), "");
    EXPECT_EQ(rendered("utf8", all), "");
    EXPECT_EQ(rendered("8bit", eight_bit), "");
}

}  // namespace
