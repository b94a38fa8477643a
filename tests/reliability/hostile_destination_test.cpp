// Destinations that cannot take a line: each call gives the documented result
// (0 when the file cannot be opened, negative when the system refuses the
// line), the program goes on, and nothing is written anywhere else.
#include "harness.h"

#include <kestav.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <grp.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
constexpr uid_t nobody = 65534;

// The child prints these values as text, one per call, and the parent compares that text with the
// expected ones.
enum result { nothing = 0, wrote = 1, refused = -1 };  // the sign of _kestav's result

// One logging call. The module name must also be the part before the first dot of the file its
// line goes to, because the final count matches lines to modules by that name.
struct step {
    const char *module;
    result expected;
    // Runs in the child before the call; may change the destination.
    std::function<void(const std::string &dir)> before = nullptr;
};

struct destination_case {
    const char *name;
    std::function<std::string(const std::string &dir)> config;
    std::vector<step> steps;
    std::set<std::string> entries_after;  // what the directory holds at the end
    bool unprivileged = false;            // permissions only bind a user other than root
    std::function<void(const std::string &dir)> prepare = nullptr;
    // The first destination that cannot be opened, said once on stderr: its
    // module, its path (from d when it starts with '/') and the error.
    const char *said_module = nullptr;
    const char *said_path = nullptr;
    const char *said_error = nullptr;
    // What the load says of the destination.
    std::function<std::string(const std::string &dir)> load_said = nullptr;
};

// The mode is set with chmod because the one fopen gives a new file is cut down by the umask,
// which could turn 0666 into 0644.
void make_file(const std::string &path, mode_t mode) {
    std::FILE *f = std::fopen(path.c_str(), "w");
    std::fclose(f);
    chmod(path.c_str(), mode);
}

const destination_case cases[] = {
    {"Directory",
     [](const std::string &d) { return "app=outputto=" + d + "/adir\n"; },
     {{"app", nothing}, {"app", nothing}},
     {"adir"},
     false,
     [](const std::string &d) { fs::create_directory(d + "/adir"); },
     "app",
     "/adir",
     "Is a directory"},
    {"MissingDirectory",
     [](const std::string &d) { return "app=outputto=" + d + "/missing/app.log\n"; },
     {{"app", nothing}},
     {},
     false,
     nullptr,
     "app",
     "/missing/app.log",
     "No such file or directory",
     [](const std::string &d) { return kt::missing_directory_said(1, d + "/missing/app.log"); }},
    {"EmptyPath",
     [](const std::string &) { return "app=outputto=\n"; },
     {{"app", nothing}},
     {},
     false,
     nullptr,
     "app",
     "",
     "No such file or directory"},
    {"DevFull",
     [](const std::string &d) { return "app=outputto=/dev/full\nok=outputto=" + d + "/ok.log\n"; },
     {{"app", refused}, {"ok", wrote}, {"app", refused}, {"ok", wrote}},
     {"ok.log"}},
    {"NoWritePermission",
     [](const std::string &d) {
         return "ro=outputto=" + d + "/ro.log\nwo=outputto=" + d + "/wo.log\nrw=outputto=" + d +
                "/rw.log\nnew=outputto=" + d + "/new.log\n";
     },
     // A write-only file takes lines: a destination is opened for writing only.
     {{"ro", nothing}, {"wo", wrote}, {"new", nothing}, {"rw", wrote}},
     {"ro.log", "wo.log", "rw.log"},
     true,
     [](const std::string &d) {
         chmod(d.c_str(), 0755);
         make_file(d + "/ro.log", 0444);
         make_file(d + "/wo.log", 0222);
         make_file(d + "/rw.log", 0666);
     },
     "ro",
     "/ro.log",
     "Permission denied"},
    {"ReplacedByDirectoryBetweenCalls",
     [](const std::string &d) { return "app=outputto=" + d + "/app.log\n"; },
     {{"app", wrote},
      {"app", nothing,
       [](const std::string &d) {
           fs::rename(d + "/app.log", d + "/app.old.log");
           fs::create_directory(d + "/app.log");
       }},
      {"app", wrote, [](const std::string &d) { fs::remove(d + "/app.log"); }}},
     {"app.log", "app.old.log"},
     false,
     nullptr,
     "app",
     "/app.log",
     "Is a directory"},
    {"MadeReadOnlyBetweenCalls",
     [](const std::string &d) { return "app=outputto=" + d + "/app.log\n"; },
     {{"app", wrote},
      {"app", nothing, [](const std::string &d) { chmod((d + "/app.log").c_str(), 0444); }},
      {"app", wrote, [](const std::string &d) { chmod((d + "/app.log").c_str(), 0644); }}},
     {"app.log"},
     true,
     [](const std::string &d) {
         // The unprivileged child creates the file. Sticky: where anyone may
         // rename what it holds, a destination is refused.
         chmod(d.c_str(), 01777);
     },
     "app",
     "/app.log",
     "Permission denied"},
};

void PrintTo(const destination_case &c, std::ostream *os) { *os << c.name; }

// The size of a positive or negative result is dropped, so the cases depend only on its sign.
int sign(int n) { return n > 0 ? wrote : n < 0 ? refused : nothing; }

class HostileDestination : public ::testing::TestWithParam<destination_case> {};

TEST_P(HostileDestination, DocumentedResultAndNothingElsewhere) {
    const destination_case &c = GetParam();
    // Such a case needs a user who does not own the directory it is set up
    // in: root runs it as nobody; any other user owns it and may create there.
    if (c.unprivileged && geteuid() != 0)
        GTEST_SKIP() << "needs root, to run as a user who owns nothing here";
    const kt::temp_dir dir;
    const std::string d = dir.path();
    if (c.prepare) c.prepare(d);
    kt::write_config(c.config(d));

    const kt::child_result r = kt::run_child([&] {
        if (c.unprivileged && geteuid() == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) return 10;
        }
        if (kestav_init() != 0) return 11;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            if (c.steps[i].before) c.steps[i].before(d);
            std::printf("%d\n", sign(_kestav("dest.c", static_cast<int>(i), c.steps[i].module,
                                             nullptr, KESTAV_LEVEL_ERROR, "step %zu", i)));
        }
        kestav_uninit();
        return 0;
    });
    kt::remove_config();

    std::string expected;
    for (const step &s : c.steps) expected += std::to_string(s.expected) + "\n";
    std::string said;
    if (c.said_module != nullptr) {
        said = std::string("\nwrite_to_file*** module ") + c.said_module + ": " +
               (c.said_path[0] == '/' ? d : "") + c.said_path + ": " + c.said_error + "\n";
    }
    ASSERT_TRUE(kt::exited_0_with(r, expected, (c.load_said ? c.load_said(d) : "") + said));

    std::set<std::string> entries;
    for (const auto &e : fs::recursive_directory_iterator(d))
        entries.insert(fs::relative(e.path(), d));
    EXPECT_EQ(entries, c.entries_after);
    // Each line that was written went to its own module's file (named after
    // it), and nothing to the others.
    std::map<std::string, std::size_t> lines, wrote_lines;
    for (const step &s : c.steps) wrote_lines[s.module] += s.expected == wrote;
    for (const std::string &name : entries) {
        if (fs::is_directory(d + "/" + name)) continue;
        const std::string module = name.substr(0, name.find('.'));
        std::istringstream in(kt::read_file(d + "/" + name));
        for (std::string line; std::getline(in, line); ++lines[module]) {
            EXPECT_NE(line.find(") " + module + ": step "), std::string::npos)
                << name << ": " << line;
        }
    }
    for (const auto &[module, n] : wrote_lines) EXPECT_EQ(lines[module], n) << module;
}

// The case names become part of the test names, so they must be unique and contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Destinations, HostileDestination, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
