// The configuration file's format: lines read from any stream into module
// rows, what the reading did line by line, and the words of its
// diagnostics. Not installed.
#pragma once

#include "kestav.h"
#include "table/module_table.h"
#include "table/row_facts.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kestav {

// What the loader did, line by line; the library only wants the diagnostics.
class load_observer : public diagnostic_sink {
public:
    enum class failure { none, no_equals, space_after_equals, name_too_long, no_memory };

    // Every piece read: physical line number (from 1) and piece within it
    // (from 1), and its size bytes without the newline. The loader uses the
    // text only up to its first NUL byte, when it holds one.
    virtual void line_read(int line_no, int piece, const char *text, std::size_t size) noexcept;
    virtual void comment() noexcept;
    virtual void module_row(int row) noexcept;
    // A recognised setting (one parse_setting knows) and the value it applied.
    virtual void setting_applied(const char *key, const char *value) noexcept;
    // A setting that dropped the row's destination and lists.
    virtual void malformed(const char *setting) noexcept;
    virtual void failed(failure why) noexcept;
    // The row limit was reached while the stream still had data.
    virtual void limit_reached() noexcept;

protected:
    ~load_observer() = default;
};

// The stderr-writing observer used by the library itself.
load_observer &stderr_observer() noexcept;

struct load_result {
    bool ok;
    int module_count;
    load_observer::failure why;
    int line_no = 0;               // physical line of the failure or of the read error
    int error = 0;                 // errno of an allocation failure or of a read error
    const char *reason = nullptr;  // failure_words of the failed line
};

// What a load takes without failing but loses without a word while the
// program runs: said once per load, at its line, by the library on stderr and
// by kestav-check in its report, in the words of warning_words.
enum class load_warning {
    never_read,            // lines past the 20th module row
    level_not_a_name,      // level=WARN: no threshold
    spaced_item,           // modules=tcp, udp: " udp"
    relative_destination,  // found from the working directory of the moment
    missing_directory,     // the directory of a file destination
};
const char *warning_words(load_warning w) noexcept;

// The words that name why a line failed the load, in the library's diagnostic
// and in kestav-check's report.
const char *failure_words(load_observer::failure why, const char *line) noexcept;

// The one diagnostic a load of `path` writes when it failed on a line, or
// when a read error ended it early; false (and nothing in buf) otherwise.
bool load_end_diagnostic(const char *path, const load_result &r, char *buf,
                         std::size_t size) noexcept;

// Completes a row's record once its settings are read: the kind of its
// destination, decided once per load, and what follows from the kind. The
// load hands in the kinds table's (settle_row, destinations.h), which the
// parser does not know.
using row_settler = void (*)(const module_entry &entry, row_facts &facts) noexcept;

// Rebuilds rows[0..KESTAV_MAX_MODULES) and their records facts[] from the
// stream, line by line, each row's record completed by `settle`; the
// diagnostics name the file as `path`.
load_result load_stream(std::FILE *in, const char *path, module_entry *rows, row_facts *facts,
                        row_settler settle, load_observer &obs) noexcept;
// The same from a descriptor, read without stdio in blocks of block_size
// bytes into block: what the library itself loads with (rule 1 in state.h).
load_result load_descriptor(int fd, char *block, std::size_t block_size, const char *path,
                            module_entry *rows, row_facts *facts, row_settler settle,
                            load_observer &obs) noexcept;

enum class setting_outcome {
    done,       // applied, or an unknown key reported and ignored
    malformed,  // no '=' or an over-long key: the row's destination and lists are dropped
    out_of_memory,
};
// One "key=value" of a row into the exported row or the row's record.
setting_outcome parse_setting(module_entry &entry, row_facts &facts, char *setting,
                              load_observer &obs) noexcept;

}  // namespace kestav
