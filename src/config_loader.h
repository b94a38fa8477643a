// The configuration file's reader: line logic on any stream, the trust check
// of the file, and the load of /tmp/kestav.conf into the table. Not installed.
#pragma once

#include "kestav.h"
#include "module_table.h"

#include <cstdint>
#include <cstdio>

namespace kestav {

inline constexpr const char *config_path = "/tmp/kestav.conf";
// Bytes of the line buffer: a read takes at most one less, longer lines are read in pieces.
inline constexpr int line_buffer_size = 1024;

// What the loader did, line by line; the library only wants the diagnostics.
class load_observer : public diagnostic_sink {
public:
    enum class failure { none, no_equals, space_after_equals, name_too_long, no_memory };

    // Every piece read: physical line number (from 1) and piece within it (from 1).
    virtual void line_read(int line_no, int piece, const char *text) noexcept;
    virtual void comment() noexcept;
    virtual void module_row(int row) noexcept;
    // A recognised setting (outputto, level, modules, files) and the value it applied.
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

// The words that name why a line failed the load, in the library's diagnostic
// and in kestav-check's report.
const char *failure_words(load_observer::failure why, const char *line) noexcept;

// The one diagnostic a load of `path` writes when it failed on a line, or
// when a read error ended it early; false (and nothing in buf) otherwise.
bool load_end_diagnostic(const char *path, const load_result &r, char *buf,
                         std::size_t size) noexcept;

// Rebuilds rows[0..KESTAV_MAX_MODULES) from the stream, line by line.
load_result load_stream(std::FILE *in, module_entry *rows, load_observer &obs) noexcept;
std::int32_t parse_setting(module_entry &entry, char *setting, load_observer &obs) noexcept;

// Opens a configuration file without blocking on FIFOs or devices and accepts
// it only if it is a regular file owned by the effective user or root and not
// writable by others, reached through symbolic links (if any) owned by the
// effective user or root. On refusal returns nullptr with *refusal set to the
// reason; when the file cannot be opened at all *refusal is nullptr.
std::FILE *open_config(const char *path, const char **refusal) noexcept;
inline constexpr const char *refusal_foreign_link = "is a link owned by another user";

// Loads config_path into g_allmodules and the library state. Writers only
// (under writer_guard): the new table is built aside and swapped in at once.
void load_config() noexcept;

// The final release: logging off, and every row's destination and lists freed.
void release_table() noexcept;

}  // namespace kestav
