// kestav-check against the library itself: for each configuration the
// checker's report must agree with what kestav_init loads, with the
// diagnostics it writes, and with what a logging call then does.
#include "harness.h"
#include "kestav.h"
#include "state.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;

// stdout_path: where the checker's standard output goes instead of the pipe.
kt::child_result run_checker(std::vector<std::string> args, const char *stdout_path = nullptr) {
    return kt::run_child([&] {
        if (stdout_path != nullptr) {
            const int fd = open(stdout_path, O_WRONLY);
            if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) return 126;
        }
        std::vector<char *> argv{const_cast<char *>(KESTAV_CHECK)};
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(KESTAV_CHECK, argv.data());
        return 127;
    });
}

json checker_json(std::vector<std::string> args, int *exit_code = nullptr) {
    args.insert(args.begin(), "--json");
    const kt::child_result r = run_checker(args);
    if (exit_code != nullptr) *exit_code = r.exit_code;
    return json::parse(r.out);
}

json list_json(const string_list *list) {
    if (list == nullptr) return nullptr;
    json items = json::array();
    for (int i = 0; i < list->count; ++i) items.push_back(list->items[i]);
    return items;
}

// What the library loaded from /tmp/kestav.conf, and what it wrote on stderr.
struct library_load {
    json state;
    std::string diagnostics;
};

library_load library_loads() {
    const kt::child_result r = kt::run_child([] {
        kestav_init();
        json rows = json::array();
        const bool loads = kestav::g_state.config_invalid == 0;
        for (int i = 0; loads && i < kestav::g_state.module_count; ++i) {
            const module_entry &e = g_allmodules[i];
            rows.push_back({{"name", e.name},
                            {"outputto", e.outputto ? json(e.outputto) : json(nullptr)},
                            {"level", e.level},
                            {"modules", list_json(e.modules)},
                            {"files", list_json(e.files)}});
        }
        const json state = {{"loads", loads},
                            {"module_count", loads ? kestav::g_state.module_count : 0},
                            {"modules", rows}};
        std::fputs(state.dump().c_str(), stdout);
        return 0;
    });
    return {json::parse(r.out), r.err};
}

json checker_rows(const json &report) {
    json rows = json::array();
    for (const json &m : report["modules"]) {
        const json &dest = m["destination"];
        rows.push_back({{"name", m["name"]},
                        {"outputto", dest.contains("outputto") ? dest["outputto"] : json(nullptr)},
                        {"level", m["threshold"]["level"]},
                        {"modules", m["modules"]},
                        {"files", m["files"]}});
    }
    return rows;
}

std::string checker_diagnostics(const json &report) {
    std::string all;
    for (const json &line : report["lines"]) {
        for (const json &d : line["diagnostics"]) all += d.get<std::string>();
    }
    return all;
}

std::string lines_of(int n, const std::string &prefix) {
    std::string text;
    for (int i = 0; i < n; ++i) text += prefix + std::to_string(i) + "=level=INFO\n";
    return text;
}

struct load_case {
    const char *what;
    std::string text;
    int failure_line;             // 0: the file loads
    const char *failure_code;
};

const std::string items21 = "a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q,r,s,t,u";

const std::vector<load_case> load_cases = {
    {"empty file", "", 0, nullptr},
    {"comments only", "# one\n; two\n", 0, nullptr},
    {"the documented example",
     "# network and user interface\n"
     "net=outputto=/var/log/net.log:level=INFO:modules=tcp*,udp:files=socket.c\n"
     "ui=level=ERROR\n",
     0, nullptr},
    {"no settings", "x=level=INFO\nname=\n", 0, nullptr},
    {"white space after '='", "x=level=INFO\nname= level=INFO\n", 2, "space_after_equals"},
    {"name ending with a space", "name =level=INFO\n", 0, nullptr},
    {"key given twice", "a=level=INFO:level=DEBUG\n", 0, nullptr},
    {"run of colons", "a=level=INFO::outputto=/dev/stderr:\n", 0, nullptr},
    {"leading colon joins the key", "a=:level=INFO\n", 0, nullptr},
    {"malformed setting drops the destination", "a=outputto=/tmp/x.log:junk:level=INFO\n", 0,
     nullptr},
    {"malformed setting, then the destination again",
     "a=outputto=/tmp/x.log:junk:outputto=/dev/stdout:files=\n", 0, nullptr},
    {"carriage returns kept", "a=level=INFO\r\nb=outputto=/dev/stdout:level=ERROR\r\n", 0, nullptr},
    {"lone carriage return", "a=level=INFO\r\n\r\nb=level=INFO\r\n", 2, "no_equals"},
    {"carriage return right after '='", "a=\r\n", 1, "space_after_equals"},
    {"blank line", "a=level=INFO\n\nb=level=INFO\n", 2, "no_equals"},
    {"line without '='", "a=level=INFO\njust text\n", 2, "no_equals"},
    {"21 items", "a=modules=" + items21 + ":files=" + items21.substr(0, 39) + ",\n", 0, nullptr},
    {"key of 63 and 64 characters",
     "a=" + std::string(63, 'k') + "=1:level=CRIT\nb=outputto=/dev/stderr:" + std::string(64, 'k') +
         "=1\n",
     0, nullptr},
    {"name of 127 characters", std::string(127, 'n') + "=level=INFO\n", 0, nullptr},
    {"name of 128 characters", "a=\n" + std::string(128, 'n') + "=level=INFO\n", 2,
     "name_too_long"},
    {"21 module lines and a blank line after them", lines_of(21, "m") + "\nnot a module\n", 0,
     nullptr},
    {"blank line among the first 20", lines_of(19, "m") + "\n" + lines_of(2, "n"), 20, "no_equals"},
    {"comments do not count", "#c\n" + lines_of(10, "m") + ";c\n" + lines_of(10, "n"), 0, nullptr},
    {"duplicate names", "a=level=INFO\na=level=CRIT\n", 0, nullptr},
    {"line of exactly 1023 characters",
     "a=outputto=" + std::string(1023 - 11, 'p') + "\nb=level=INFO\n", 1, "no_equals"},
    {"comment of exactly 1023 characters", "#" + std::string(1022, 'c') + "\na=\n", 1,
     "no_equals"},
    {"over-long line: the rest is a module line",
     "a=outputto=" + std::string(1023 - 11, 'p') + "second=level=ERROR\n", 0, nullptr},
    {"over-long line: the rest is a comment",
     "a=outputto=" + std::string(1023 - 11, 'p') + "#rest\n", 0, nullptr},
    {"UTF-8 and tabs in names", "caf\xc3\xa9\t=level=INFO\n", 0, nullptr},
};

void PrintTo(const load_case &c, std::ostream *os) { *os << c.what; }

class CheckerAgrees : public ::testing::TestWithParam<load_case> {};

TEST_P(CheckerAgrees, WithTheLibraryOnTheSameFile) {
    const load_case &c = GetParam();
    kt::write_config(c.text);
    int exit_code = -1;
    const json report = checker_json({}, &exit_code);
    const library_load lib = library_loads();

    EXPECT_EQ(report["loads"], lib.state["loads"]);
    EXPECT_EQ(exit_code, lib.state["loads"].get<bool>() ? 0 : 1);
    EXPECT_EQ(report["module_count"], lib.state["module_count"]);
    EXPECT_EQ(checker_rows(report), lib.state["modules"]);
    EXPECT_EQ(checker_diagnostics(report), lib.diagnostics);

    if (c.failure_line == 0) {
        EXPECT_TRUE(report["failure"].is_null()) << report["failure"];
        EXPECT_TRUE(report["loads"].get<bool>());
    } else {
        ASSERT_FALSE(report["failure"].is_null());
        EXPECT_EQ(report["failure"]["line"], c.failure_line);
        EXPECT_EQ(report["failure"]["code"], c.failure_code);
        EXPECT_TRUE(report["logging_off"].get<bool>());
    }
}

INSTANTIATE_TEST_SUITE_P(Files, CheckerAgrees, ::testing::ValuesIn(load_cases),
                         [](const auto &info) {
                             std::string name;
                             for (const char *p = info.param.what; *p; ++p) {
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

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
    EXPECT_EQ(line["malformed"], json::array({"junk"}));
    EXPECT_EQ(line["diagnostics"], json::array({"\nunexpected setting: foo, ignoring!"}));
    EXPECT_EQ(report["modules"][1]["destination"]["kind"], "by_level");
}

// Names and values are bytes; the report must stay valid JSON whatever they are.
TEST(CheckerLines, JsonStaysValidForAnyBytes) {
    kt::write_config("a\xff\x01\"\\=outputto=/tmp/\xc3\xa9\xe2\x82:modules=\x7f\n");
    const json report = checker_json({});
    ASSERT_EQ(report["modules"].size(), 1u);
    EXPECT_EQ(report["modules"][0]["name"], "a\u00ff\u0001\"\\");
    EXPECT_EQ(report["modules"][0]["destination"]["outputto"], "/tmp/\u00e9\u00e2\u0082");
    EXPECT_EQ(report["modules"][0]["modules"], json::array({"\x7f"}));
}

TEST(CheckerText, ShowsInvisibleCharactersAndTheFailure) {
    kt::write_config("ui \t=level=INFO\r\n");
    kt::child_result r = run_checker({});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("module row 0: \"ui \\t\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("threshold:   none"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("carriage return"), std::string::npos) << r.out;

    kt::write_config("a=level=INFO\nb= level=INFO\n");
    r = run_checker({});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("failure at line 2: white space right after the first '='"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("logging would be off for every module"), std::string::npos) << r.out;
}

TEST(CheckerFile, RefusedAndMissingFilesMeanLoggingOff) {
    kt::write_config("a=level=INFO\n");
    ASSERT_EQ(chmod(kt::config_path, 0666), 0);
    int exit_code = -1;
    json report = checker_json({}, &exit_code);
    EXPECT_EQ(exit_code, 1);
    EXPECT_FALSE(report["verdict"]["accepted"].get<bool>());
    EXPECT_EQ(report["verdict"]["refusal"], "is writable by others");
    EXPECT_EQ(report["lines"].size(), 1u);  // the content is still shown
    EXPECT_FALSE(library_loads().state["loads"].get<bool>());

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
    ASSERT_EQ(std::rename(kt::config_path, target.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), kt::config_path), 0);
    EXPECT_TRUE(checker_json({})["loads"].get<bool>());  // the user's own link

    ASSERT_EQ(lchown(kt::config_path, 65534, 65534), 0);
    int exit_code = -1;
    const json report = checker_json({}, &exit_code);
    const library_load lib = library_loads();
    kt::remove_config();
    EXPECT_EQ(exit_code, 1);
    EXPECT_EQ(report["verdict"]["refusal"], "is a link owned by another user");
    EXPECT_FALSE(lib.state["loads"].get<bool>());
    EXPECT_EQ(lib.diagnostics, "\nload_config*** /tmp/kestav.conf is a link owned by another user, "
                               "ignoring it\n");
}

TEST(CheckerUsage, BadArgumentsExitWith2) {
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"a", "b"}, {"--bogus"}, {"--test", "m", "s", "f"}, {"--test", "m", "s", "f", "info"},
             {"--test", "m", "s", "f", "4294967296"}}) {
        EXPECT_EQ(run_checker(args).exit_code, 2) << args[0];
    }
}

// A report that did not reach its reader must not pass for the answer.
TEST(CheckerUsage, AReportThatCannotBeWrittenExitsWith2) {
    kt::write_config(lines_of(20, "m"));  // full reports beyond a stdio buffer, tests within one
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {}, {"--json"}, {"--test", "m1", "-", "-", "INFO"},
             {"--json", "--test", "x", "-", "-", "1"}}) {
        const kt::child_result r = run_checker(args, "/dev/full");
        EXPECT_EQ(r.exit_code, 2) << args.size();
        EXPECT_EQ(r.err, "kestav-check: cannot write the report: No space left on device\n");
    }
}

// ---- --test against a real logging call ----------------------------------------

struct message_case {
    const char *module;
    const char *submodule;
    const char *file;
    std::uint32_t level;
    const char *code;  // the checker's verdict
};

std::string arg(const char *s) { return s ? s : "-"; }

// Where the library put the message: "stdout", "stderr", "file" or "" (nowhere).
std::string library_target(const message_case &m, const std::string &log_path) {
    std::remove(log_path.c_str());
    const kt::child_result r = kt::run_child([&] {
        kestav_init();
        return _kestav(m.file, 1, m.module, m.submodule, m.level, "probe") > 0 ? 0 : 1;
    });
    const bool file_written = kt::file_exists(log_path) && !kt::read_file(log_path).empty();
    if (r.exit_code != 0) {
        EXPECT_TRUE(r.out.empty() && r.err.empty() && !file_written);
        return "";
    }
    if (file_written) return "file";
    return !r.out.empty() ? "stdout" : "stderr";
}

TEST(CheckerTest, AgreesWithTheLoggingCall) {
    kt::temp_dir dir;
    const std::string log = dir.file("net.log");
    kt::write_config("net=outputto=" + log + ":level=INFO:modules=tcp*,udp:files=socket.c\n"
                     "ui=level=ERROR\n"
                     "all=\n"
                     "out=outputto=/dev/stdout:modules=\n"
                     "err=outputto=/dev/stderr:files=a.c,b.c\n"
                     "lost=outputto=" + dir.file("missing/x.log") + "\n");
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
        EXPECT_EQ(exit_code, 0);
        EXPECT_EQ(t["code"], m.code);
        const std::string target = library_target(m, log);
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
    EXPECT_EQ(exit_code, 1);
    EXPECT_EQ(t["code"], "not_loaded");
    EXPECT_EQ(library_target({"a", nullptr, nullptr, 4, ""}, "/nonexistent/x"), "");
}

}  // namespace
