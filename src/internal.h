// State and helpers shared by the library's source files. Not installed.
#pragma once

#include "kestav.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#define KESTAV_HIDDEN __attribute__((visibility("hidden")))

namespace kestav {

// ---- library state (lifecycle.cpp) ----------------------------------------

enum class destination : std::uint8_t { standard_by_level, standard_output, standard_error, file };

// A cheap first test of a name list, built from its items: false only when no
// item can match the name. It looks at the name's first two bytes at most,
// and at the second only when the first is not the terminator.
struct list_sieve {
    std::uint64_t open_after[4];   // first bytes after which any name may match ("x*"), 0 for ""
    std::uint64_t pairs[4];        // the first two bytes of the other items, hashed

    static unsigned pair(unsigned char first, unsigned char second) noexcept {
        return (first * 31u + second) & 255u;
    }
    static bool has(const std::uint64_t (&set)[4], unsigned bit) noexcept {
        return (set[bit >> 6] >> (bit & 63)) & 1;
    }
    bool may_match(const char *name) const noexcept {
        const auto first = static_cast<unsigned char>(name[0]);
        if (has(open_after, first)) return true;
        return first != 0 && has(pairs, pair(first, static_cast<unsigned char>(name[1])));
    }
};

struct module_index {
    std::uint32_t by_first[256];             // bit r set: row r's name starts with this byte
    const char *name[KESTAV_MAX_MODULES];    // the rows' own names, for the logging call's drop test
    std::uint32_t level[KESTAV_MAX_MODULES];
    destination kind[KESTAV_MAX_MODULES];
    std::uint8_t lists[KESTAV_MAX_MODULES];  // has_submodule_list | has_file_list
    list_sieve submodules[KESTAV_MAX_MODULES];
    list_sieve files[KESTAV_MAX_MODULES];
    static constexpr std::uint8_t has_submodule_list = 1, has_file_list = 2;
};
static_assert(KESTAV_MAX_MODULES <= 32, "one bit per row");

struct library_state {
    std::int32_t init_count;
    // Set from signal context, so a lock-free byte.
    std::atomic<std::uint8_t> reload_pending;
    std::int32_t module_count;
    std::uint8_t config_invalid;
    module_index index;                      // valid while config_invalid is 0
};
static_assert(std::atomic<std::uint8_t>::is_always_lock_free);

KESTAV_HIDDEN extern library_state g_state;

// ---- module table (module_table.cpp) ---------------------------------------

KESTAV_HIDDEN std::uint32_t level_from_name(const char *name) noexcept;
// nullptr for 0 and for numbers without a name.
KESTAV_HIDDEN const char *level_name(std::uint32_t level) noexcept;
// Frees outputto, modules and files, leaving each NULL.
KESTAV_HIDDEN void release_entry(module_entry &entry) noexcept;

// Slots of a list the filters and the drop test look at: count, bounded by the
// fixed array whatever a program wrote there (0 or less: none).
inline int used_slots(const string_list &list) noexcept {
    return list.count < KESTAV_MAX_STRINGS ? list.count : KESTAV_MAX_STRINGS;
}

// Fills the index from the first `count` rows.
KESTAV_HIDDEN void build_index(module_index &index, const module_entry *rows, int count) noexcept;

// Row of the first entry named `name`, or -1; `rows` is the table the index
// was built from. The caller's name is read one byte at a time and only while
// it matches, so never past its terminator.
inline int find_module(const module_index &index, const module_entry *rows,
                       const char *name) noexcept {
    for (std::uint32_t rows_left = index.by_first[static_cast<unsigned char>(name[0])];
         rows_left != 0; rows_left &= rows_left - 1) {
        const int row = __builtin_ctz(rows_left);
        const char *own = rows[row].name;
        if (own[0] == '\0') return row;     // the empty name, and name[0] is its terminator
        for (std::size_t i = 1;; ++i) {
            if (own[i] != name[i]) break;
            if (own[i] == '\0') return row;
        }
    }
    return -1;
}

// Where the loader's diagnostics go: the library writes them to stderr, the
// checker shows them at the line that caused them.
class load_observer {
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
    // The exact text the library reports on stderr (unexpected setting, list cut, ...).
    virtual void diagnostic(const char *text) noexcept;
    virtual void failed(failure why) noexcept;
    // The row limit was reached while the stream still had data.
    virtual void limit_reached() noexcept;

protected:
    ~load_observer() = default;
};

// The stderr-writing observer used by the library itself.
KESTAV_HIDDEN load_observer &stderr_observer() noexcept;

KESTAV_HIDDEN std::int32_t parse_strings_to(string_list *list, const char *text,
                                            load_observer &obs) noexcept;

// ---- configuration loader (config_loader.cpp) -------------------------------

inline constexpr const char *config_path = "/tmp/kestav.conf";

struct load_result {
    bool ok;
    int module_count;
    load_observer::failure why;
};

// Rebuilds rows[0..KESTAV_MAX_MODULES) from the stream, line by line.
KESTAV_HIDDEN load_result load_stream(std::FILE *in, module_entry *rows,
                                      load_observer &obs) noexcept;
KESTAV_HIDDEN std::int32_t parse_setting(module_entry &entry, char *setting,
                                         load_observer &obs) noexcept;

// Opens a configuration file without blocking on FIFOs or devices and accepts
// it only if it is a regular file owned by the effective user or root and not
// writable by others. On refusal returns nullptr with *refusal set to the
// reason; when the file cannot be opened at all *refusal is nullptr.
KESTAV_HIDDEN std::FILE *open_config(const char *path, const char **refusal) noexcept;

// Loads config_path into g_allmodules and the library state.
KESTAV_HIDDEN void load_config() noexcept;

// ---- logging call (logging.cpp) --------------------------------------------

enum class verdict {
    write,
    below_threshold,
    no_submodule,          // the row has a sub-module list and the call gave none
    empty_submodule_list,
    submodule_mismatch,
    empty_file_list,
    file_mismatch,
};

// The filters of one row, in the order the logging call applies them.
KESTAV_HIDDEN verdict filter_message(const module_entry &entry, const char *submodule,
                                     const char *file, std::uint32_t level) noexcept;

KESTAV_HIDDEN destination destination_of(const module_entry &entry) noexcept;
// The standard stream for a level when the row names none.
KESTAV_HIDDEN bool level_goes_to_stdout(std::uint32_t level) noexcept;

// ---- line writer (line_writer.cpp) -----------------------------------------

// Exactly one of stream / fd is used: a standard stream, or a file descriptor
// opened for appending (written with a single write call).
struct line_sink {
    std::FILE *stream;
    int fd;
};

KESTAV_HIDDEN std::int32_t write_line(line_sink sink, const char *file, std::int32_t line,
                                      const char *module, const char *submodule,
                                      std::uint32_t level, const char *format,
                                      std::va_list args) noexcept;

}  // namespace kestav
