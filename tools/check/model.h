// What the library makes of a configuration file, as kestav-check reports it:
// the file's verdict, what the loader did line by line, and the decision for
// one message. The reports (text and JSON) only present this model.
#pragma once

#include "config/config_parser.h"
#include "config/config_trust.h"
#include "table/module_table.h"
#include "decide/routing.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace check {

using failure = kestav::load_observer::failure;

// The longest piece of a line the loader reads at once.
constexpr int piece_size = kestav::line_buffer_size - 1;

// Quoted, with every byte that is not printable ASCII escaped.
std::string quoted(const std::string &s);
// The same for the first `max` bytes, followed by the whole length when longer.
std::string quoted_cut(const std::string &s, std::size_t max);

// ---- what the loader did ---------------------------------------------------

enum class line_kind { comment, module, failure, never_read };

struct setting {
    std::string key, value;
};

struct line_event {
    int line_no = 0;
    int piece = 1;
    std::string text;                    // as the library uses it: up to the first NUL byte
    std::optional<std::string> ignored;  // from that NUL on, when there is one
    line_kind kind = line_kind::module;
    failure why = failure::none;  // for the line that failed the load
    int row = -1;
    std::vector<std::string> diagnostics;  // exactly what the library writes to stderr
    std::vector<std::string> malformed;    // malformed settings: each drops destination and lists
    std::vector<setting> settings;         // recognised settings, in order
    std::size_t first_not_dropped = 0;     // settings[first_not_dropped..] not yet dropped
    std::vector<std::string> narration;    // the above as text, in the order they happened
};

struct report;

// Takes each line's event as soon as it is complete, in the order of the
// file: the report is written while the file is read, so that its memory
// does not grow with the file.
class line_listener {
public:
    // Once, before any line: the file's verdict is known.
    virtual void judged(const report &r) = 0;
    // previous: the line handed on before this one, if any.
    virtual void line(const line_event &e, const line_event *previous) = 0;

protected:
    ~line_listener() = default;
};

// Turns the loader's calls into line events, holding only the line being read.
class recorder final : public kestav::load_observer {
public:
    explicit recorder(line_listener &out) : out_(out) {}
    failure why = failure::none;
    bool limit = false;
    int events = 0;  // lines handed on
    // The line that failed the load, and the one before it, kept for the
    // summary after the lines.
    std::optional<line_event> failed_line, before_failed;
    // Where the last line handed on ended: its line, piece and length.
    int last_line_no = 0, last_piece = 0;
    std::size_t last_size = 0;

    // Hands on the line being read, if any.
    void finish();
    void hand_on(line_event &&e);

    void line_read(int line_no, int piece, const char *text, std::size_t size) noexcept override;
    void comment() noexcept override;
    void module_row(int row) noexcept override;
    void setting_applied(const char *key, const char *value) noexcept override;
    void malformed(const char *text) noexcept override;
    void diagnostic(const char *text) noexcept override;
    void failed(failure w) noexcept override;
    void limit_reached() noexcept override;

private:
    line_event &last();
    line_listener &out_;
    std::optional<line_event> current_, previous_;
};

// ---- the file's verdict and the whole report --------------------------------

struct file_verdict {
    bool opened = false;  // the library would read it
    bool exists = false;
    kestav::refusal why = kestav::refusal::none;
    std::string refusal;     // why the library refuses it, in its words, when it exists
    std::string open_error;  // why it cannot be opened at all
    bool have_stat = false;  // st: the file judged, or the link refused
    struct stat st {};
};

// What is left after the lines listed past the 20th module row: the library
// never reads it, so neither does the checker.
struct unlisted_rest {
    int line_no = 0;
    long long bytes = 0;
};

// At most this many pieces past the 20th module row are listed.
constexpr int never_read_listed = 20;

struct report {
    std::string path;
    file_verdict verdict;
    bool analysed = false;  // the library would read it, and it was read
    failure why = failure::none;
    int events = 0;
    std::optional<line_event> failed_line, before_failed;
    std::optional<unlisted_rest> rest;
    kestav::load_result result{false, 0, failure::none};
    module_entry rows[KESTAV_MAX_MODULES] = {};
    kestav::row_facts facts[KESTAV_MAX_MODULES];  // each row's record, as the parser left it
    kestav::module_index index{};

    report() = default;
    report(const report &) = delete;
    report &operator=(const report &) = delete;
    ~report();
    bool loads() const { return verdict.opened && result.ok; }
};

// Judges r.path as the library would and, when the library would read it,
// runs the loader on it, handing each line to out as it is read. A file the
// library refuses is not read.
void analyse(report &r, line_listener &out);

std::string failure_reason(failure w, const line_event &e, const line_event *previous);

// Notes on settings that are legal but rarely meant, and on odd module names.
std::vector<std::string> setting_notes(const line_event &e);
std::vector<std::string> name_notes(const std::string &name);

std::vector<std::string> list_items(const string_list *list);
std::string mode_text(const struct stat &st);
std::string level_text(std::uint32_t level);

// Where a file destination stands for the effective user, as the writer opens
// it, without creating, writing or waiting on anything.
struct file_state {
    bool usable;
    std::string text;
};
file_state probe_file(const char *path);
// The directories on the way to path (after its links) that others may write
// to: anyone may replace what they hold, so the library judges what it finds
// there at every open.
std::vector<std::string> open_directories(const char *path);
// The warning for each of them, in the reports' words.
std::string open_directory_warning(const std::string &dir);
// The warning for a row without outputto, whose DEBUG and INFO lines go to
// standard output.
std::string standard_output_warning();
// Whether a receiver listens now at a destination of a kind that needs one.
std::string receiver_text(kestav::destination d, const char *outputto);

// ---- the message test ---------------------------------------------------------

struct test_query {
    std::optional<std::string> module, submodule, file;
    std::uint32_t level = 0;
};

struct test_result {
    int row = -1;
    bool written = false;
    std::string code;           // "written" or the rule that drops it
    std::string target;         // the kind's code in destination_kinds ("stdout", "file", ...)
    std::string path;           // for a file destination
    bool file_created = false;  // a dropped message still creates the file
    std::string explanation;
};

test_result run_test(const report &r, const test_query &q);

}  // namespace check
