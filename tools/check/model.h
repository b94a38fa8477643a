// What the library makes of a configuration file, as kestav-check reports it:
// the file's verdict, what the loader did line by line, and the decision for
// one message. The reports (text and JSON) only present this model.
#pragma once

#include "config_parser.h"
#include "config_trust.h"
#include "module_table.h"
#include "routing.h"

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
    std::string text;
    line_kind kind = line_kind::module;
    int row = -1;
    std::vector<std::string> diagnostics;  // exactly what the library writes to stderr
    std::vector<std::string> malformed;    // malformed settings: each drops destination and lists
    std::vector<setting> settings;         // recognised settings, in order
    std::size_t first_not_dropped = 0;     // settings[first_not_dropped..] not yet dropped
    std::vector<std::string> narration;    // the above as text, in the order they happened
};

class recorder final : public kestav::load_observer {
public:
    std::vector<line_event> lines;
    failure why = failure::none;
    bool limit = false;

    void line_read(int line_no, int piece, const char *text) noexcept override;
    void comment() noexcept override;
    void module_row(int row) noexcept override;
    void setting_applied(const char *key, const char *value) noexcept override;
    void malformed(const char *text) noexcept override;
    void diagnostic(const char *text) noexcept override;
    void failed(failure w) noexcept override;
    void limit_reached() noexcept override;

private:
    line_event &last();
};

// ---- the file's verdict and the whole report --------------------------------

struct file_verdict {
    bool opened = false;  // the library would read it
    bool exists = false;
    std::string refusal;     // why the library refuses it, when it exists
    std::string open_error;  // why it cannot be opened at all
    bool have_stat = false;
    struct stat st {};
};

struct report {
    std::string path;
    file_verdict verdict;
    bool analysed = false;  // content shown (also for a refused regular file)
    recorder rec;
    kestav::load_result result{false, 0, failure::none};
    module_entry rows[KESTAV_MAX_MODULES] = {};
    kestav::module_index index{};

    report() = default;
    report(const report &) = delete;
    report &operator=(const report &) = delete;
    ~report();
    bool loads() const { return verdict.opened && result.ok; }
};

// Judges r.path as the library would and runs the loader on it.
void analyse(report &r);

const line_event *failure_line(const report &r);
const line_event *previous_of(const report &r, const line_event *e);
std::string failure_reason(failure w, const line_event &e, const line_event *previous);

// Notes on settings that are legal but rarely meant, and on odd module names.
std::vector<std::string> setting_notes(const line_event &e);
std::vector<std::string> name_notes(const std::string &name);

std::vector<std::string> list_items(const string_list *list);
std::string mode_text(const struct stat &st);
std::string level_text(std::uint32_t level);

// Where a file destination stands, for the effective user, without creating it.
struct file_state {
    bool usable;
    std::string text;
};
file_state probe_file(const char *path);

// ---- the message test ---------------------------------------------------------

struct test_query {
    std::optional<std::string> module, submodule, file;
    std::uint32_t level = 0;
};

struct test_result {
    int row = -1;
    bool written = false;
    std::string code;           // "written" or the rule that drops it
    std::string target;         // "stdout", "stderr" or "file"
    std::string path;           // for a file destination
    bool file_created = false;  // a dropped message still creates the file
    std::string explanation;
};

test_result run_test(const report &r, const test_query &q);

}  // namespace check
