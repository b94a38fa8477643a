// What the logging call decides for a message: the lookup index built from
// the table at load time, the destination of a row and its filters.
// Not installed.
#pragma once

#include "decide/destinations.h"
#include "kestav.h"
#include "core/message.h"
#include "table/module_table.h"
#include "table/row_facts.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kestav {

enum class verdict {
    write,
    below_threshold,
    no_submodule,  // the row has a sub-module list and the call gave none
    empty_submodule_list,
    submodule_mismatch,
    empty_file_list,
    file_mismatch,
};

// The filters of one row for the call m (its level, sub-module and source
// file), from the table's row and the row's record (under the table's lock,
// or in a private table): apply_filters over the table's items.
verdict filter_message(const module_entry &entry, const row_facts &facts,
                       const message &m) noexcept;

// Every read of the published index (rule 4 in state.h). Acquire order, as
// the writer's stores are releases, orders the reads before the sequence
// check without a fence; on x86-64 both are plain moves.
template <typename T>
inline T acquire_load(const T &x) noexcept {
    T v;
    __atomic_load(&x, &v, __ATOMIC_ACQUIRE);
    return v;
}

// A cheap first test of a name list, built from its items: false only when no
// item can match the name. It looks at the name's first two bytes at most,
// and at the second only when the first is not the terminator.
struct list_sieve {
    std::uint64_t open_after[4];  // first bytes after which any name may match ("x*"), 0 for ""
    std::uint64_t pairs[4];       // the first two bytes of the other items, hashed

    static unsigned pair(unsigned char first, unsigned char second) noexcept {
        return (first * 31u + second) & 255u;
    }
    static bool has(const std::uint64_t (&set)[4], unsigned bit) noexcept {
        return (acquire_load(set[bit >> 6]) >> (bit & 63)) & 1;
    }
    bool may_match(const char *name) const noexcept {
        const auto first = static_cast<unsigned char>(name[0]);
        if (has(open_after, first)) return true;
        return first != 0 && has(pairs, pair(first, static_cast<unsigned char>(name[1])));
    }
};

// A row's list as the index holds it: where each item starts in the index's
// list text.
struct list_copy {
    std::uint16_t start[KESTAV_MAX_STRINGS];
    std::uint8_t count;  // the list's used slots
};

// No row of the file holds more text than one line of the file, so the
// items of every row, each with its terminator, fit.
inline constexpr std::size_t list_text_size = KESTAV_MAX_MODULES * line_buffer_size;

struct module_index {
    std::uint32_t by_first[256];  // bit r set: row r's name starts with this byte
    // Copies of the rows' names and lists, for the logging call's lock-free
    // decision: no pointer leads out of the index, so a read that races with
    // a reload cannot fault.
    char name[KESTAV_MAX_MODULES][KESTAV_NAME_SIZE];
    row_facts facts[KESTAV_MAX_MODULES];  // each row's record, read after its name
    list_sieve submodules[KESTAV_MAX_MODULES];
    list_sieve files[KESTAV_MAX_MODULES];
    list_copy submodule_list[KESTAV_MAX_MODULES];
    list_copy file_list[KESTAV_MAX_MODULES];
    // The items, each ending with a terminator. Its last byte stays NUL
    // (rule 5 in state.h), so a racing read that starts inside it ends inside it.
    char list_text[list_text_size];
    std::uint32_t list_text_used;
};
static_assert(KESTAV_MAX_MODULES <= 32, "one bit per row");
static_assert(list_text_size <= 65536, "16-bit offsets");

// The index of the table in use, read without a lock as a sequence lock
// (rule 4 in state.h): a reload counts `started` up before it rewrites the
// index and sets `finished` to the same number when done; a reader takes
// `finished` before its reads and compares `started` after them. Empty (no
// row) while logging is off.
class published_index {
public:
    std::uint64_t read_begin() const noexcept { return finished_.load(std::memory_order_acquire); }
    const module_index &index() const noexcept { return index_; }
    // True when the index read since read_begin was whole and is still in use.
    bool unchanged_since(std::uint64_t generation) const noexcept {
        return started_.load(std::memory_order_relaxed) == generation;
    }
    // Writers only, under the write side of the table's lock.
    void publish(const module_index &fresh) noexcept;

private:
    // 64 bits: they never wrap, so an old generation is never mistaken for the current one.
    std::atomic<std::uint64_t> started_{0};
    std::atomic<std::uint64_t> finished_{0};
    module_index index_{};
};

// Hidden: the drop test then reads it directly, not through the GOT.
__attribute__((visibility("hidden"))) extern published_index g_published_index;

// Fills the index from the first `count` rows and their records as the
// parser left them; the index's copies of the records get each row's kind
// and flags (their trust is the load's to judge).
void build_index(module_index &index, const module_entry *rows, const row_facts *facts,
                 int count) noexcept;

// The matching rules of the lists, for the table's items (read plainly, under
// the table's lock) and for the index's copies (read with acquire_load).
// Byte loops rather than strcmp: the names are short, each loop stops at the
// first difference, and the caller's name is read only while it has matched,
// so never past its terminator.
inline char plain_read(const char &c) noexcept { return c; }
inline char index_read(const char &c) noexcept { return acquire_load(c); }

// An item ending in '*' matches every name that begins with the text before
// the '*'; any other item matches only itself.
template <char (*read)(const char &)>
inline bool pattern_matches(const char *pattern, const char *name) noexcept {
    for (std::size_t i = 0;; ++i) {
        const char p = read(pattern[i]);
        if (p == '*' && read(pattern[i + 1]) == '\0') return true;
        if (p != name[i]) return false;
        if (p == '\0') return true;
    }
}

// The name comparison of every lookup. Each byte of `own` is read once; the
// first is compared before the loop, which the inline drop test needs to
// stay short.
template <char (*read)(const char &)>
inline bool same_text(const char *own, const char *name) noexcept {
    char c = read(own[0]);
    if (c != name[0]) return false;
    for (std::size_t i = 1; c != '\0'; ++i) {
        c = read(own[i]);
        if (c != name[i]) return false;
    }
    return true;
}

// What the index alone says of a message.
enum class by_index : std::uint8_t {
    dropped,    // as the table would drop it
    written,    // let through by the row found
    ask_table,  // the row's kind creates a file even for a dropped message,
                // or its lists are not in the index
};
struct index_decision {
    by_index outcome;
    int row;  // the row found, or -1
};

// The filter rules, once, in the order they apply, for every place that
// decides: the table under its lock (filter_message), the published index
// without a lock (decide_for_row), the inline drop test from the index's
// sieves (logging.cpp) and kestav-check. `Row` says how the row's facts are
// read there: threshold(); has_submodule_list(), submodule_list_empty(),
// submodule_matches(name); the same for the file list. A view that cannot
// tell an empty list cheaply answers false and lets *_matches find no item.
template <typename Row>
inline __attribute__((always_inline)) verdict apply_filters(const Row &row,
                                                            const message &m) noexcept {
    if (m.level < row.threshold()) return verdict::below_threshold;
    if (row.has_submodule_list()) {
        if (m.submodule == nullptr) return verdict::no_submodule;
        if (row.submodule_list_empty()) return verdict::empty_submodule_list;
        if (!row.submodule_matches(m.submodule)) return verdict::submodule_mismatch;
    }
    if (row.has_file_list()) {
        if (row.file_list_empty()) return verdict::empty_file_list;
        if (m.file == nullptr || !row.file_matches(m.file)) return verdict::file_mismatch;
    }
    return verdict::write;
}

// Whether the call's line is written: it has a format, and every filter lets it through.
template <typename Row>
inline __attribute__((always_inline)) bool passes_filters(const Row &row,
                                                          const message &m) noexcept {
    return m.format != nullptr && apply_filters(row, m) == verdict::write;
}

// Whether an item of a list the index holds matches `name` (never null).
bool any_item_matches(const module_index &index, const list_copy &list, const char *name,
                      bool patterns) noexcept;

// A row of the published index, as apply_filters reads it: every field with
// acquire_load; `flags` read once by the caller. The two views below differ
// only in how a list is matched.
struct published_row {
    const module_index &index;
    std::size_t row;
    std::uint8_t flags;

    std::uint32_t threshold() const noexcept { return acquire_load(index.facts[row].threshold); }
    bool has_submodule_list() const noexcept { return flags & row_facts::has_submodule_list; }
    bool submodule_list_empty() const noexcept { return false; }
    bool has_file_list() const noexcept { return flags & row_facts::has_file_list; }
    bool file_list_empty() const noexcept { return false; }
};

// The lists matched item by item, through the index's copies.
struct index_row : published_row {
    bool submodule_matches(const char *name) const noexcept {
        return any_item_matches(index, index.submodule_list[row], name, true);
    }
    bool file_matches(const char *name) const noexcept {
        return any_item_matches(index, index.file_list[row], name, false);
    }
};

// A row of the table and its record, as apply_filters reads them: plainly,
// under the table's lock or in a private table.
struct table_row {
    const module_entry &entry;
    const row_facts &facts;

    template <bool (*matches)(const char *, const char *)>
    static bool any_of(const string_list &list, const char *name) noexcept {
        const int n = used_slots(list);
        for (int i = 0; i < n; ++i) {
            if (matches(list.items[i], name)) return true;
        }
        return false;
    }

    std::uint32_t threshold() const noexcept { return facts.threshold; }
    bool has_submodule_list() const noexcept { return entry.modules != nullptr; }
    bool submodule_list_empty() const noexcept { return used_slots(*entry.modules) <= 0; }
    bool submodule_matches(const char *name) const noexcept {
        return any_of<pattern_matches<plain_read>>(*entry.modules, name);
    }
    bool has_file_list() const noexcept { return entry.files != nullptr; }
    bool file_list_empty() const noexcept { return used_slots(*entry.files) <= 0; }
    bool file_matches(const char *name) const noexcept {
        return any_of<same_text<plain_read>>(*entry.files, name);
    }
};

// The lists through their sieves, for the inline drop test: a list
// "matches" when some item may match, so only a message every view drops
// fails.
struct sieve_row : published_row {
    bool submodule_matches(const char *name) const noexcept {
        return index.submodules[row].may_match(name);
    }
    bool file_matches(const char *name) const noexcept { return index.files[row].may_match(name); }
};

// The logging call's decision from an index, m.module not null: the first row
// of an equal name and apply_filters, as look_up and filter_message take it
// from the table. It reads the index only with acquire_load and never past
// its bounds, so it may read the published index while a reload rewrites it;
// the result then holds only if unchanged_since holds afterwards (rule 4 in
// state.h).
index_decision decide_by_index(const module_index &index, const message &m) noexcept;

// decide_by_index for a row already found, the first of the module's name.
// Always inline: in the logging call's cold part it would not be, and the
// call would cost more than the test.
inline __attribute__((always_inline)) by_index decide_for_row(const module_index &index, int row,
                                                              const message &m) noexcept {
    const std::uint8_t flags = acquire_load(index.facts[row].flags);
    if (flags & (row_facts::creates_file | row_facts::lists_elsewhere)) return by_index::ask_table;
    return passes_filters(index_row{{index, static_cast<std::size_t>(row), flags}}, m)
               ? by_index::written
               : by_index::dropped;
}

// Row of the first entry named `name`, or -1, from the index's copies of the
// names (the same as the table's it was built from). The caller's name is
// read one byte at a time and only while it matches, so never past its
// terminator.
inline int find_module(const module_index &index, const char *name) noexcept {
    for (std::uint32_t rows_left =
             acquire_load(index.by_first[static_cast<unsigned char>(name[0])]);
         rows_left != 0; rows_left &= rows_left - 1) {
        const int row = __builtin_ctz(rows_left);
        if (same_text<index_read>(index.name[row], name)) return row;
    }
    return -1;
}

// The logging call's first decisions, before the destination and filters:
// is a configuration loaded, is there a module, does the table hold rows,
// and which row is the module's.
enum class lookup { found, not_loaded, null_module, empty_table, not_configured };
struct found_row {
    lookup outcome;
    int row;  // when found
};
found_row look_up(bool loaded, int module_count, const module_index &index,
                  const char *module) noexcept;

}  // namespace kestav
