// kestav-check against the library itself: for each configuration the
// checker's report must agree with what kestav_init loads, with the
// diagnostics it writes, and with what a logging call then does.
#include "datagram_receiver.h"
#include "harness.h"
#include "row_facts_text.h"
#include "kestav.h"
#include "core/state.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <map>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <tuple>
#include <vector>

namespace {

using nlohmann::json;

// Serves both as the owner given to planted files and links and as the user that the checker and
// the logging call run as, so a case can pair the two. become() uses the same number for the
// group.
constexpr uid_t nobody = 65534;

// The child gives up root for good (groups too), as another user's program would run.
bool become(uid_t uid) {
    // The order matters: setgroups and setresgid need the privilege that setresuid gives up, so
    // the user id goes last. Setting the real, effective and saved ids together leaves no saved id
    // to switch back to. The chain stops at the first failure, possibly with the groups already
    // dropped, so a caller must end the process on false.
    return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 &&
           setresuid(uid, uid, uid) == 0;
}

// stdout_path: where the checker's standard output goes instead of the pipe;
// as: the user it runs as (0 keeps root).
kt::child_result run_checker(std::vector<std::string> args, const char *stdout_path = nullptr,
                             uid_t as = 0) {
    // The callback's return value becomes the child's exit code: 125 if the user could not be
    // changed, 126 if standard output could not be redirected, 127 if execv failed. The tests
    // expect 0, 1 or 2 from the checker itself, so a broken set-up shows up as a wrong exit code.
    return kt::run_child([&] {
        alarm(30);  // kept across exec: a hang ends as SIGALRM
        // The user changes before stdout_path is opened, so that the open is judged by the rights
        // of the user the checker runs as.
        if (as != 0 && !become(as)) return 125;
        if (stdout_path != nullptr) {
            const int fd = open(stdout_path, O_WRONLY);
            if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) return 126;
        }
        // execv takes pointers to non-const char but does not change the strings, hence the
        // const_cast. The other pointers lead into args, which is held by value and lives until
        // the exec, and the list must end with a null pointer.
        std::vector<char *> argv{const_cast<char *>(KESTAV_CHECK)};
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(KESTAV_CHECK, argv.data());
        return 127;
    });
}

// args is a copy, so putting --json in front does not touch the caller's list. The exit code is
// stored before parsing, because json::parse throws on output that is not JSON, and a checker that
// printed no report then fails the test.
json checker_json(std::vector<std::string> args, int *exit_code = nullptr) {
    args.insert(args.begin(), "--json");
    const kt::child_result r = run_checker(args);
    if (exit_code != nullptr) *exit_code = r.exit_code;
    return json::parse(r.out);
}

// What the library loads from /tmp/kestav.conf: the table text on stdout,
// its diagnostics on stderr.
kt::child_result library_load() {
    // Loading in a child keeps the library's state out of the test process, so one load cannot
    // colour the next.
    return kt::run_child([] {
        kestav_init();
        std::fputs(kt::loaded_table_text().c_str(), stdout);
        return 0;
    });
}

// The checker's module rows as table text, to compare with a case's rows.
std::string checker_table(const json &report) {
    // A configuration that does not load has no rows to rebuild, and the table text for "not
    // loaded" stands for it whatever the reason.
    if (!report["loads"].get<bool>()) return kt::table_text(false, nullptr, nullptr, 0);
    const json &modules = report["modules"];
    // Rebuilds the library's own structures from the JSON, so that one formatter, kt::table_text,
    // writes the text for both sides and a difference can come from the data alone.
    std::vector<module_entry> rows(modules.size());
    // Holds the text that each row's outputto points into. The vector gets its full size here and
    // does not grow, so those pointers stay valid until the table is written.
    std::vector<std::string> outputs(modules.size()), facts(modules.size());
    // A deque, because rows keep pointers to these lists: emplace_back on a deque leaves
    // references to earlier elements valid, where a growing vector would move them.
    std::deque<string_list> lists;
    const auto list_of = [&lists](const json &items) -> string_list * {
        // JSON null becomes a null pointer and an empty array an empty list. The two must stay
        // apart: "all=" sets no submodule filter and takes any submodule, while "modules=" sets an
        // empty one that refuses submodule "x".
        if (items.is_null()) return nullptr;
        string_list &list = lists.emplace_back();
        for (const json &item : items) {
            const std::string text = item.get<std::string>();
            // Items past KESTAV_MAX_STRINGS are not stored, as the array has no room for them, but
            // count still rises, so it tells how many items the report listed.
            if (list.count < KESTAV_MAX_STRINGS) {
                std::strncpy(list.items[list.count], text.c_str(), KESTAV_STRING_SIZE - 1);
            }
            ++list.count;
        }
        return &list;
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const json &m = modules[i];
        module_entry &e = rows[i];
        // Copies at most KESTAV_NAME_SIZE - 1 bytes, which leaves the last byte for the
        // terminating zero.
        std::strncpy(e.name, m["name"].get<std::string>().c_str(), KESTAV_NAME_SIZE - 1);
        // The key is present only for rows with a named destination. It has to be tested first,
        // since operator[] on a const json must not be given a key that is absent.
        if (m["destination"].contains("outputto")) {
            outputs[i] = m["destination"]["outputto"].get<std::string>();
            e.outputto = outputs[i].data();
        }
        e.level = m["threshold"]["level"].get<std::uint32_t>();
        e.modules = list_of(m["modules"]);
        e.files = list_of(m["files"]);
        // The record as the checker shows it: its threshold is the level shown.
        kestav::row_facts f;
        f.threshold = e.level;
        const std::string kind = m["destination"]["kind"].get<std::string>();
        // Turns the kind's code back into the enum by stepping from the default value until
        // kind_of gives the same code. The bound ends the walk on the last kind, so a string that
        // matches nothing comes out as that last kind and does not run past the enum.
        while (static_cast<std::size_t>(f.kind) + 1 < kestav::destination_kind_count &&
               kind != kestav::kind_of(f.kind).code) {
            f.kind = static_cast<kestav::destination>(static_cast<int>(f.kind) + 1);
        }
        facts[i] = kt::row_facts_text(e, f);
    }
    return kt::table_text(true, rows.data(), facts.data(), static_cast<int>(rows.size()));
}

// Joins the diagnostics in line order into one string. It is compared whole with the expected
// standard error, so a diagnostic reported at the wrong line can fail the test through its place
// in the text.
std::string checker_diagnostics(const json &report) {
    std::string all;
    for (const json &line : report["lines"]) {
        for (const json &d : line["diagnostics"]) all += d.get<std::string>();
    }
    return all;
}

// For example, n = 2 and prefix "m" give "m0=level=INFO\nm1=level=INFO\n", so each row has a name
// of its own.
std::string lines_of(int n, const std::string &prefix) {
    std::string text;
    for (int i = 0; i < n; ++i) text += prefix + std::to_string(i) + "=level=INFO\n";
    return text;
}

// Each directory of tests/cases/config: the checker reports the rows the
// library loads and the diagnostics it writes.
class CheckerAgrees : public ::testing::TestWithParam<kt::config_case> {};

TEST_P(CheckerAgrees, WithTheLibraryOnTheCase) {
    const kt::config_case &c = GetParam();
    // A case with a problem of its own stops here, before its contents are written out as the
    // configuration.
    ASSERT_EQ(c.problem, "");
    kt::write_config(c.conf);
    int exit_code = -1;
    const json report = checker_json({}, &exit_code);
    const bool loads = report["loads"].get<bool>();

    // The expected rows and diagnostics come from the case; the library is not run in this test.
    // Agreement with it therefore rests on those recorded values being what the library produces.
    EXPECT_EQ(checker_table(report), c.rows);
    EXPECT_EQ(checker_diagnostics(report), c.err);
    // The exit code, logging_off, failure and module_count all follow from the one flag loads, so
    // a report that contradicts itself fails here even if its rows are right.
    EXPECT_EQ(report["module_count"], loads ? report["modules"].size() : 0u);
    EXPECT_EQ(exit_code, loads ? 0 : 1);
    EXPECT_EQ(report["logging_off"].get<bool>(), !loads);
    EXPECT_EQ(report["failure"].is_null(), loads) << report["failure"];

    // A failed load names the same line and reason as the library's diagnostic.
    std::smatch said;
    if (std::regex_search(c.err, said, std::regex("kestav\\.conf line (\\d+): ([^;\n]*);"))) {
        ASSERT_FALSE(report["failure"].is_null());
        EXPECT_EQ(report["failure"]["line"], std::stoi(said[1]));
        // rfind with position 0 can match at the very start only, so this is a "begins with" test:
        // the checker may add an explanation after the library's words.
        EXPECT_EQ(report["failure"]["reason"].get<std::string>().rfind(said[2], 0), 0u)
            << report["failure"]["reason"] << " does not begin with " << said[2];
        // Two wordings share the code no_equals, as an empty line also lacks its '='. The lookup
        // uses at(), which throws for an unlisted reason, so a new reason in the cases needs an
        // entry here.
        const std::map<std::string, std::string> code_of = {
            {"no '='", "no_equals"},
            {"empty line", "no_equals"},
            {"white space after '='", "space_after_equals"},
            {"module name longer than 127 characters", "name_too_long"}};
        EXPECT_EQ(report["failure"]["code"], code_of.at(said[2]));
    } else {
        // With no matching diagnostic in the case the load must have succeeded; otherwise the
        // failure would be a silent one.
        EXPECT_TRUE(loads) << "a failed load without its diagnostic";
    }
}

// googletest wants the generated names unique and free of spaces and punctuation, so the case name
// passes through kt::test_name first.
INSTANTIATE_TEST_SUITE_P(Cases, CheckerAgrees, ::testing::ValuesIn(kt::config_cases()),
                         [](const auto &info) { return kt::test_name(info.param.name); });

json lines_of_kind(const json &report, const char *kind) {
    json out = json::array();
    for (const json &l : report["lines"]) {
        if (l["kind"] == kind) out.push_back(l);
    }
    return out;
}

TEST(CheckerLines, ReportsCommentsPiecesAndLinesNeverRead) {
    kt::write_config("# c\n" + lines_of(20, "m") + "\nbroken\n");
    json report = checker_json({});
    EXPECT_EQ(lines_of_kind(report, "comment").size(), 1u);
    EXPECT_EQ(lines_of_kind(report, "module").size(), 20u);
    const json unread = lines_of_kind(report, "never_read");
    ASSERT_EQ(unread.size(), 2u);
    EXPECT_EQ(unread[0]["line"], 22);
    EXPECT_EQ(unread[1]["text"], "broken");

    // "=outputto=" is 10 characters, so 10 + 1012 + 1 for the name gives 1023, one full piece. The
    // line written next is thus cut after the first and second names' values, and "#tail" is left
    // as the third piece.
    const std::string piece = "=outputto=" + std::string(1012, 'p');  // 1023 with a 1-letter name
    kt::write_config("a" + piece + "x" + piece + "#tail\n");
    report = checker_json({});
    ASSERT_EQ(report["lines"].size(), 3u);
    EXPECT_EQ(report["lines"][1]["piece"], 2);
    EXPECT_EQ(report["lines"][1]["kind"], "module");
    EXPECT_EQ(report["lines"][2]["line"], 1);
    EXPECT_EQ(report["lines"][2]["piece"], 3);
    EXPECT_EQ(report["lines"][2]["kind"], "comment");
}

TEST(CheckerLines, MalformedSettingsAreShownAtTheirLine) {
    kt::write_config("a=level=INFO\nb=outputto=/tmp/x.log:junk:foo=1:level=INFO\n");
    const json report = checker_json({});
    const json &line = report["lines"][1];
    // A setting without '=' is listed as malformed, while one with an unknown name gets the
    // library's diagnostic. Neither stops the row from loading, but the row is expected to be
    // by_level although it names a file.
    EXPECT_EQ(line["malformed"], json::array({"junk"}));
    EXPECT_EQ(line["diagnostics"], json::array({"\nunexpected setting: foo, ignoring!"}));
    EXPECT_EQ(report["modules"][1]["destination"]["kind"], "by_level");
}

// A row without outputto writes DEBUG and INFO to standard output: said as a
// warning in both reports, and only for such a row.
TEST(CheckerLines, ARowWithoutOutputtoIsWarnedOfStandardOutput) {
    kt::write_config("quiet=level=INFO\nnamed=outputto=/dev/stderr\n");
    const json report = checker_json({});
    const std::string warning = report["modules"][0]["destination"]["warning"];
    EXPECT_NE(warning.find("standard output"), std::string::npos) << warning;
    EXPECT_NE(warning.find("sftp-server"), std::string::npos) << warning;
    EXPECT_FALSE(report["modules"][1]["destination"].contains("warning"));
    const kt::child_result r = run_checker({});
    // The warning is expected directly under the destination line, in the same words as in the
    // JSON report.
    EXPECT_NE(r.out.find("  destination: stdout for DEBUG and INFO, stderr for every other level\n"
                         "  warning: " +
                         warning + "\n"),
              std::string::npos)
        << r.out;
    // The search starts at the heading of row 1, so the warning that belongs to row 0 above it
    // does not count.
    EXPECT_EQ(r.out.find("warning: ", r.out.find("module row 1: ")), std::string::npos) << r.out;
}

// Names and values are bytes; the report must stay valid JSON whatever they are.
TEST(CheckerLines, JsonStaysValidForAnyBytes) {
    // The name holds a byte that is not UTF-8, a control character, a quote and a backslash. The
    // path holds one complete UTF-8 character followed by the first two bytes of a three-byte one.
    kt::write_config("a\xff\x01\"\\=outputto=/tmp/\xc3\xa9\xe2\x82:modules=\x7f\n");
    const json report = checker_json({});
    ASSERT_EQ(report["modules"].size(), 1u);
    // A byte outside a complete UTF-8 sequence is reported as the code point of the same number:
    // 0xff becomes U+00FF, and the cut sequence e2 82 becomes U+00E2 and U+0082. The complete pair
    // c3 a9 stays one character.
    EXPECT_EQ(report["modules"][0]["name"], "a\u00ff\u0001\"\\");
    EXPECT_EQ(report["modules"][0]["destination"]["outputto"], "/tmp/\u00e9\u00e2\u0082");
    EXPECT_EQ(report["modules"][0]["modules"], json::array({"\x7f"}));
}

// A C1 control (CSI, OSC) in a name: the report keeps its meaning and writes
// it as \u009b, so that the report shown on a terminal does nothing to it.
TEST(CheckerLines, JsonWritesC1ControlsEscaped) {
    // The literal is split after \x9b and \x9d because a hex escape takes in every hex digit that
    // follows, so "\x9b2K" would be read as one oversized escape.
    kt::write_config("a\xc2\x9b"
                     "2K\xc2\x9d"
                     "0;t\xc2\x9c\xc3\xa9=outputto=/dev/stdout\n");
    // Looks at the raw output, because parsing turns an escaped control and a raw one into the
    // same string and would hide the difference.
    const kt::child_result r = run_checker({"--json"});
    EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\xc2\x9d"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("a\\u009b2K\\u009d0;t\\u009c\xc3\xa9"), std::string::npos) << r.out;
    EXPECT_EQ(json::parse(r.out)["modules"][0]["name"], "a\xc2\x9b"
                                                        "2K\xc2\x9d"
                                                        "0;t\xc2\x9c\xc3\xa9");
}

TEST(CheckerText, ShowsInvisibleCharactersAndTheFailure) {
    // The name keeps its trailing space and tab, and the carriage return stays part of the level,
    // so "INFO\r" is no known level and the threshold is none. The file still loads, hence exit
    // code 0.
    kt::write_config("ui \t=level=INFO\r\n");
    kt::child_result r = run_checker({});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("module row 0: \"ui \\t\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("threshold:   none"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("carriage return"), std::string::npos) << r.out;

    kt::write_config("a=level=INFO\nb= level=INFO\n");
    r = run_checker({});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("failure at line 2: white space after '='"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("logging would be off for every module"), std::string::npos) << r.out;
}

TEST(CheckerFile, RefusedAndMissingFilesMeanLoggingOff) {
    kt::write_config("a=level=INFO\n");
    // The mode is set with chmod after writing, since a mode given at creation would be cut by the
    // umask.
    ASSERT_EQ(chmod(kt::config_path, 0666), 0);
    int exit_code = -1;
    json report = checker_json({}, &exit_code);
    EXPECT_EQ(exit_code, 1);
    EXPECT_FALSE(report["verdict"]["accepted"].get<bool>());
    EXPECT_EQ(report["verdict"]["refusal"], "is writable by others");
    EXPECT_EQ(report["lines"], json::array());  // a refused file is neither read nor shown
    EXPECT_EQ(library_load().out, "off\n");

    kt::remove_config();
    report = checker_json({}, &exit_code);
    EXPECT_EQ(exit_code, 1);
    EXPECT_FALSE(report["verdict"]["exists"].get<bool>());
    EXPECT_TRUE(report["logging_off"].get<bool>());
}

// The checker judges a linked configuration as the library does.
TEST(CheckerFile, ALinkOwnedByAnotherUserIsRefusedAsByTheLibrary) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link away";
    kt::temp_dir dir;
    const std::string target = dir.file("real.conf");
    kt::write_config("a=level=INFO\n");
    // Moves the written file away and puts a link in its place. rename works only within one file
    // system, so the temporary directory must be on the same one as the configuration path.
    ASSERT_EQ(std::rename(kt::config_path, target.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), kt::config_path), 0);
    EXPECT_TRUE(checker_json({})["loads"].get<bool>());  // the user's own link

    // lchown changes the link itself, where chown would follow it and give away real.conf. The
    // link's owner is thus the one thing that differs from the load that has just succeeded.
    ASSERT_EQ(lchown(kt::config_path, 65534, 65534), 0);
    int exit_code = -1;
    const json report = checker_json({}, &exit_code);
    // The library has to load before the link is removed, and the link is removed before the
    // checks so that a failed one does not leave it behind for later tests.
    const kt::child_result lib = library_load();
    kt::remove_config();
    EXPECT_EQ(exit_code, 1);
    EXPECT_EQ(report["verdict"]["refusal"], "is a link owned by another user");
    EXPECT_TRUE(kt::exited_0_with(lib, "off\n",
                                  "\nload_config*** /tmp/kestav.conf is a link owned by another "
                                  "user, ignoring it\n"));
}

TEST(CheckerUsage, BadArgumentsExitWith2) {
    // In turn: two file names, an unknown option, --test with three values where it takes four, a
    // level name in lower case, and 4294967296, which is 2^32 and so one more than a 32-bit level
    // can hold.
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"a", "b"},
                                               {"--bogus"},
                                               {"--test", "m", "s", "f"},
                                               {"--test", "m", "s", "f", "info"},
                                               {"--test", "m", "s", "f", "4294967296"}}) {
        EXPECT_EQ(run_checker(args).exit_code, 2) << args[0];
    }
}

// A report that did not reach its reader must not pass for the answer.
TEST(CheckerUsage, AReportThatCannotBeWrittenExitsWith2) {
    kt::write_config(lines_of(20, "m"));  // full reports beyond a stdio buffer, tests within one
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{},
                                               {"--json"},
                                               {"--test", "m1", "-", "-", "INFO"},
                                               {"--json", "--test", "x", "-", "-", "1"}}) {
        // Writing to /dev/full fails with "No space left on device". A report larger than the
        // buffer meets the error while it is being printed, a short one not until the buffer is
        // flushed, so both paths need a case.
        const kt::child_result r = run_checker(args, "/dev/full");
        // Labelled by the number of arguments, because the first case has none and args[0] would
        // not exist.
        EXPECT_EQ(r.exit_code, 2) << args.size();
        EXPECT_EQ(r.err, "kestav-check: cannot write the report: No space left on device\n");
    }
}

// ---- --test against a real logging call ----------------------------------------

struct message_case {
    // A null module, submodule or file goes to the logging call as null and to the checker's
    // command line as "-".
    const char *module;
    const char *submodule;
    const char *file;
    std::uint32_t level;
    const char *code;  // the checker's verdict
};

// An empty string stays empty and does not become "-": submodule "" matches the empty list of
// "modules=", while a missing submodule is a different case.
std::string arg(const char *s) { return s ? s : "-"; }

// Where the library put the message: "stdout", "stderr", "file" or "" (nowhere);
// when nowhere, its diagnostics (the load's, a destination's) are load_err.
std::string library_target(const message_case &m, const std::string &log_path,
                           const std::string &load_err = "") {
    // The log file outlives a case, so it is removed first; otherwise text from an earlier message
    // would count as this one's.
    std::remove(log_path.c_str());
    const kt::child_result r = kt::run_child([&] {
        kestav_init();
        // A positive result from the call means the message was written, and it is turned into
        // exit code 0.
        return _kestav(m.file, 1, m.module, m.submodule, m.level, "probe") > 0 ? 0 : 1;
    });
    const bool file_written = kt::file_exists(log_path) && !kt::read_file(log_path).empty();
    // When nothing was written, the standard error must equal load_err exactly and both other
    // targets must be empty, so an unexpected diagnostic fails the test too.
    if (r.exit_code != 0) {
        EXPECT_TRUE(r.out.empty() && r.err == load_err && !file_written) << r.err;
        return "";
    }
    // Tells the target by elimination: the call reported success, so with an empty file and an
    // empty standard output the message must have gone to standard error.
    if (file_written) return "file";
    return !r.out.empty() ? "stdout" : "stderr";
}

TEST(CheckerTest, AgreesWithTheLoggingCall) {
    kt::temp_dir dir;
    const std::string log = dir.file("net.log");
    kt::write_config("net=outputto=" + log +
                     ":level=INFO:modules=tcp*,udp:files=socket.c\n"
                     "ui=level=ERROR\n"
                     "all=\n"
                     "out=outputto=/dev/stdout:modules=\n"
                     "err=outputto=/dev/stderr:files=a.c,b.c\n"
                     "lost=outputto=" +
                     dir.file("missing/x.log") + "\n");
    // Most of the "net" rows change one thing against a message that passes. "tcp*" takes "tcp"
    // and "tcp.rx" but not "tc"; "socket.c" must match in full, so "src/socket.c" fails; and INFO
    // lets level 2 through but not level 1. The rows "all", "out" and "err" set no level, so even
    // level 0 or 1 is written.
    const std::vector<message_case> cases = {
        {"net", "tcp.rx", "socket.c", 2, "written"},
        {"net", "udp", "socket.c", 4, "written"},
        {"net", "tcp", "socket.c", 1, "below_threshold"},
        {"net", "tc", "socket.c", 2, "submodule_mismatch"},
        {"net", nullptr, "socket.c", 2, "no_submodule"},
        {"net", "tcp", "src/socket.c", 2, "file_mismatch"},
        {"net", "tcp", nullptr, 2, "file_mismatch"},
        {"ui", nullptr, nullptr, 2, "below_threshold"},
        {"ui", nullptr, "x.c", 7, "written"},
        {"all", nullptr, nullptr, 0, "written"},
        {"all", "s", "f.c", 1, "written"},
        {"out", "", "f.c", 4, "written"},
        {"out", "x", "f.c", 4, "submodule_mismatch"},
        {"err", nullptr, "b.c", 1, "written"},
        {"lost", nullptr, nullptr, 3, "destination_unusable"},
        {"nobody", nullptr, nullptr, 3, "module_not_configured"},
        {nullptr, nullptr, nullptr, 3, "null_module"},
    };
    for (const message_case &m : cases) {
        SCOPED_TRACE(arg(m.module) + " " + arg(m.submodule) + " " + arg(m.file) + " " +
                     std::to_string(m.level));
        int exit_code = -1;
        const json t = checker_json({"--test", arg(m.module), arg(m.submodule), arg(m.file),
                                     std::to_string(m.level)},
                                    &exit_code)["test"];
        // The exit code tells whether the configuration loads, not whether the message is written,
        // so it is 0 for a message that is dropped as well.
        EXPECT_EQ(exit_code, 0);
        EXPECT_EQ(t["code"], m.code);
        // The library says why, once, where the checker says the destination is unusable.
        const std::string said = std::string(m.code) == "destination_unusable"
                                     ? "\nwrite_to_file*** module lost: " +
                                           dir.file("missing/x.log") +
                                           ": No such file or directory\n"
                                     : "";
        const std::string target =
            library_target(m, log, kt::missing_directory_said(6, dir.file("missing/x.log")) + said);
        EXPECT_EQ(t["written"].get<bool>(), !target.empty());
        if (!target.empty()) {
            EXPECT_EQ(t["target"], target);
        }
    }
}

TEST(CheckerTest, AFaultyFileDropsEverything) {
    kt::write_config("a=level=INFO\n\n");
    int exit_code = -1;
    const json t = checker_json({"--test", "a", "-", "-", "CRIT"}, &exit_code)["test"];
    // The file does not load, so --test exits with 1 here, and the valid row "a" cannot save its
    // message.
    EXPECT_EQ(exit_code, 1);
    EXPECT_EQ(t["code"], "not_loaded");
    EXPECT_EQ(library_target({"a", nullptr, nullptr, 4, ""}, "/nonexistent/x",
                             "\nload_config*** /tmp/kestav.conf line 2: empty line; logging is off "
                             "until the file loads\n"),
              "");
}

// The system logger kind: named in both reports, and --test says whether a
// line would go, as the logging call finds it: not to a socket where nothing
// listens, nor to one another user planted in a sticky directory.
TEST(CheckerTest, NamesTheSystemLoggerAndAnswersForIt) {
    kt::temp_dir dir, shared;
    ASSERT_EQ(chmod(shared.path().c_str(), 01777), 0);
    const std::string up = dir.file("up.sock"), away = dir.file("away.sock"),
                      planted = shared.file("planted.sock");
    kt::datagram_receiver listening(up, kt::datagram_receiver::draining);
    kt::datagram_receiver gone(away, kt::datagram_receiver::draining);
    kt::datagram_receiver nobodys(planted, kt::datagram_receiver::draining);
    const bool as_root = geteuid() == 0;
    if (as_root) {
        // Makes the socket look planted by another user. Without root it stays the caller's own,
        // so the "planted" case is left out below.
        ASSERT_EQ(lchown(planted.c_str(), 65534, 65534), 0);
    }
    kt::write_config("up=outputto=" + up + "\naway=outputto=" + away + "\nplanted=outputto=" +
                     planted + "\ndev=outputto=/dev/log\nfile=outputto=" + dir.file("x.log") +
                     "\nnamed=outputto=socket=" + dir.file("named.sock") + "\n");
    gone.stop(true);  // a socket when the configuration loads, nothing listening there
    const kt::child_result text = run_checker({});
    for (const std::string &path : {up, away, std::string("/dev/log")})
        EXPECT_NE(text.out.find("destination: system logger socket \"" + path + "\""),
                  std::string::npos)
            << text.out;
    const json report = checker_json({});
    std::vector<std::string> kinds;
    for (const json &m : report["modules"]) kinds.push_back(m["destination"]["kind"]);
    // The kinds come in the order of the configuration's lines. A path with nothing there yet is a
    // file, while the "socket=" prefix makes a socket destination even though named.sock does not
    // exist.
    EXPECT_EQ(kinds, (std::vector<std::string>{"system_logger", "system_logger", "system_logger",
                                               "system_logger", "file", "socket"}));
    EXPECT_NE(text.out.find("destination: socket (never a file) \"socket=" +
                            dir.file("named.sock")),
              std::string::npos)
        << text.out;
    std::vector<std::tuple<const char *, const char *, const char *>> cases = {
        {"up", "written", "system_logger"},
        {"away", "destination_unusable", "system_logger"},
        {"named", "destination_unusable", "socket"}};
    if (as_root) cases.emplace_back("planted", "destination_unusable", "system_logger");
    for (const auto &[module, code, target] : cases) {
        SCOPED_TRACE(module);
        const json t = checker_json({"--test", module, "-", "-", "INFO"})["test"];
        EXPECT_EQ(t["code"], code);
        EXPECT_EQ(t["target"], target);
        // The init-capture makes a plain copy, because before C++20 a lambda cannot capture a
        // structured binding directly.
        const kt::child_result r = kt::run_child([module = module] {
            kestav_init();
            return _kestav("c.c", 1, module, nullptr, KESTAV_LEVEL_INFO, "probe") > 0 ? 0 : 1;
        });
        EXPECT_EQ(r.exit_code == 0, t["written"].get<bool>());
    }
    // The one record is the probe sent by the real logging call: asking with --test must not send
    // anything to the listener.
    EXPECT_EQ(listening.records(1).size(), 1u);
    EXPECT_TRUE(nobodys.quiet());
}

// A file destination as the writer opens it: write-only, without waiting, by
// the trust rule for sticky directories. --test answers as the call does, and
// the checker leaves nothing behind.
struct file_destination_case {
    const char *what;
    const char *code;  // the checker's verdict
    uid_t as;          // checker and logging call run as this user (0: root)
    // Puts what the case needs at path, in a sticky directory open to all;
    // elsewhere is a private directory.
    std::function<void(const std::string &path, const std::string &elsewhere)> make;
};

// ASSERT_ macros need a function that returns void, and they leave this helper only, so the
// calling test records the failure and goes on.
void make_file(const std::string &path, mode_t mode, uid_t owner) {
    // O_EXCL makes the call fail if the path is already taken, so a case cannot silently reuse an
    // old file.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    close(fd);
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
    // The final mode comes from chmod, which the umask does not cut, so 0666 really is open to
    // all.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

void make_link(const std::string &path, const std::string &elsewhere, uid_t owner) {
    // The target is an ordinary file of root's, and lchown then changes the link alone, so the
    // verdict depends on who owns the link.
    make_file(elsewhere + "/target", 0644, 0);
    ASSERT_EQ(symlink((elsewhere + "/target").c_str(), path.c_str()), 0);
    ASSERT_EQ(lchown(path.c_str(), owner, owner), 0);
}

TEST(CheckerTest, JudgesAFileDestinationAsTheWriterOpensIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files and links away";
    // The 0200 and 0400 files are tried as their owner because root passes permission checks. A
    // checker that opened for reading as well would wrongly refuse the 0200 file. A FIFO without a
    // reader fails at once when opened write-only without waiting; a waiting open would hang until
    // the alarm.
    const std::vector<file_destination_case> cases = {
        {"nothing there yet", "written", 0, [](const std::string &, const std::string &) {}},
        {"a link of the directory's owner", "written", 0,
         [](const std::string &p, const std::string &e) { make_link(p, e, 0); }},
        {"a link planted by another user", "destination_unusable", 0,
         [](const std::string &p, const std::string &e) { make_link(p, e, nobody); }},
        {"a file its owner may only write", "written", nobody,
         [](const std::string &p, const std::string &) { make_file(p, 0200, nobody); }},
        {"a file its owner may only read", "destination_unusable", nobody,
         [](const std::string &p, const std::string &) { make_file(p, 0400, nobody); }},
        {"a file planted by another user", "destination_unusable", 0,
         [](const std::string &p, const std::string &) { make_file(p, 0666, nobody); }},
        {"a FIFO nobody reads", "destination_unusable", 0,
         [](const std::string &p, const std::string &) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }},
        {"a directory", "destination_unusable", 0,
         [](const std::string &p, const std::string &) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }},
    };
    for (const file_destination_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh directories for each case, so that nothing made for one case is found by the next.
        kt::temp_dir shared, elsewhere;
        ASSERT_EQ(chmod(shared.path().c_str(), 01777), 0);
        const std::string path = shared.file("dest.log");
        c.make(path, elsewhere.path());
        kt::write_config("m=outputto=" + path + "\n");
        struct stat before {};
        // lstat looks at the entry itself and does not follow a link, so the comparison after the
        // checker's run is about the same entry.
        const bool existed = lstat(path.c_str(), &before) == 0;
        const kt::child_result r = run_checker({"--json", "--test", "m", "-", "-", "INFO"}, nullptr,
                                               c.as);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const json t = json::parse(r.out)["test"];
        EXPECT_EQ(t["code"], c.code);
        EXPECT_EQ(t["target"], "file");
        // Nothing created, nothing written.
        struct stat after {};
        EXPECT_EQ(lstat(path.c_str(), &after) == 0, existed);
        if (existed) {
            EXPECT_EQ(after.st_size, before.st_size);
        }
        // The real call comes after the check that nothing was created, since it may create the
        // file itself.
        const kt::child_result call = kt::run_child([as = c.as] {
            if (as != 0 && !become(as)) return 125;
            alarm(30);
            kestav_init();
            return _kestav("c.c", 1, "m", nullptr, KESTAV_LEVEL_INFO, "probe") > 0 ? 0 : 1;
        });
        EXPECT_EQ(call.exit_code == 0, t["written"].get<bool>()) << call.err;
    }
}

}  // namespace

namespace {

// Every directory on the way that others may write to is named, for the
// configuration and for each destination, and a destination another user
// planted there is said refused in the library's words.
TEST(CheckerTrust, WarnsOfDirectoriesOthersMayWriteTo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to plant as another user";
    struct stat tmp {};
    ASSERT_EQ(stat("/tmp", &tmp), 0);
    // The expectations below name /tmp as an open directory, so they hold only where others may
    // write to it.
    if ((tmp.st_mode & S_IWOTH) == 0) GTEST_SKIP() << "/tmp is not open to all here";
    kt::temp_dir dir;
    const std::string open = dir.file("ww");
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    // mkdir's mode is cut by the umask, so chmod is what really opens the directory to all.
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);  // not sticky
    ASSERT_EQ(symlink("/etc/hostname", (open + "/app.log").c_str()), 0);
    ASSERT_EQ(lchown((open + "/app.log").c_str(), kt::other_uid, kt::other_uid), 0);
    kt::write_config("app=outputto=" + open + "/app.log\n");
    const json report = checker_json({});
    // Removed before the checks, so that a failing one leaves no configuration behind.
    kt::remove_config();
    EXPECT_EQ(report["verdict"]["open_directories"], json::array({"/tmp"}));
    const json &d = report["modules"][0]["destination"];
    // The directories are listed from the top down. The temporary directory between the two is
    // missing from the list because others may not write to it. For the configuration above, /tmp
    // is the one directory on the way.
    EXPECT_EQ(d["open_directories"], json::array({"/tmp", open}));
    EXPECT_EQ(d["usable"], false);
    EXPECT_EQ(d["state"], "refused: it is reached through a link another user made in a "
                          "directory others may write to: every message is dropped");
}

}  // namespace
