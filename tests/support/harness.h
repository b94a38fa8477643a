// Test helpers: scenarios in child processes, and exclusive use of the fixed
// configuration path.
#pragma once

#include <kestav.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/types.h>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kt {

inline constexpr const char *config_path = "/tmp/kestav.conf";

struct child_result {
    int exit_code = -1;  // exit status, or -1 when the child died
    int signal = 0;      // the signal that ended the child, or 0
    std::string out;     // everything the child wrote on stdout
    std::string err;     // ... and on stderr
};

// Runs body in a forked child with stdout and stderr captured; the child's
// exit code is body's result. Each scenario that calls kestav_init runs here,
// because the library's state and its signal handler are process-wide.
child_result run_child(const std::function<int()> &body);

// Waits for a forked child for at most `seconds`; false when it did not exit
// with 0 in time (it is then killed), so a child stuck on a lock fails a test
// instead of hanging it.
bool child_exits_0(pid_t pid, int seconds);

// Passes when the child exited with 0 and wrote exactly out on stdout and err
// on stderr, both after mask_stamps; otherwise says what differs, and where.
::testing::AssertionResult exited_0_with(const child_result &r, std::string_view out,
                                         std::string_view err);

// Replaces the configuration file (atomically, mode 0644).
void write_config(std::string_view text);
void remove_config();

// Standard output of a shell command; "\n(failed)" is appended when it fails.
std::string output_of(const std::string &command);

std::string read_file(const std::string &path);
// A log line as the library writes it, with "[stamp]" for the time stamp
// (compare with mask_stamps of the output). submodule may be null.
std::string log_line(const char *level, const char *file, int line, const char *module,
                     const char *submodule, std::string_view message);

// What a load says of the file destination `path` of line `line_no`: that
// its directory does not exist, or that it is relative.
std::string missing_directory_said(int line_no, const std::string &path);
std::string relative_destination_said(int line_no, const std::string &path);

// Replaces each log line's leading "[MM/DD/YYYY hh:mm:ss]" by "[stamp]" after
// checking its digits and that it is within a few seconds of the local time;
// a stamp that fails the check is left as it is, so comparisons show it.
std::string mask_stamps(std::string_view text);

// A module table as text, the form of a configuration case's rows file:
// "off\n" when logging is off, else "rows N\n" and one line per row in use,
// name|outputto|level|modules|files|facts with "-" for none and a list as
// count:item,item, and facts[i] the row's record (its kind first, as
// row_facts_text in row_facts_text.h writes it). Bytes outside printable
// ASCII, '\\' and '|' appear as \xNN, so that a carriage return or a '|' in a
// name cannot hide.
std::string table_text(bool loaded, const module_entry *rows, const std::string *facts, int count);

// The configuration cases: one directory per case under tests/cases/config,
// holding the file (kestav.conf), the table it loads to (rows, as table_text
// writes it) and the exact diagnostics of the load (stderr).
struct config_case {
    std::string name;
    std::string conf, rows, err;
    std::string problem;  // what is wrong with the case's directory, if anything
};
std::vector<config_case> config_cases();
inline void PrintTo(const config_case &c, std::ostream *os) { *os << c.name; }
// The case's name as a test name may spell it.
std::string test_name(std::string_view name);

// Asks LeakSanitizer for a report now (a child ends with _exit, which skips
// the one at exit). 0 when nothing leaked or the build has no sanitizer.
int leak_check();
bool file_exists(const std::string &path);

// The other user of the tests that need two (uid and gid 65534, nobody).
inline constexpr uid_t other_uid = 65534;
// Runs what in a child process that has become the other user (no
// supplementary groups); true when both succeeded. Needs root.
bool as_other_user(const std::function<bool()> &what);

// A directory (0755) that no directory others may write to leads to, in the
// build tree when the tree allows: paths there are not shared as /tmp's are.
const std::string &private_base();

// A fresh directory in base, removed with its contents at the end of the scope.
class temp_dir {
public:
    explicit temp_dir(const std::string &base = "/tmp");
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

}  // namespace kt

// For checks inside a child: the failure is reported on the child's stderr,
// which the parent compares exactly, and the child exits with 1.
#define KT_REQUIRE(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "\nKT_REQUIRE(%s) failed at %s:%d\n", #cond, __FILE__, __LINE__); \
            return 1;                                                                              \
        }                                                                                          \
    } while (0)
