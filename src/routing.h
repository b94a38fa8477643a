// What the logging call decides for a message: the lookup index built from
// the table at load time, the destination of a row and its filters.
// Not installed.
#pragma once

#include "destinations.h"
#include "kestav.h"
#include "message.h"
#include "module_table.h"
#include "row_facts.h"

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
// file), in the order the logging call applies them.
verdict filter_message(const module_entry &entry, const message &m) noexcept;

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

template <char (*read)(const char &)>
inline bool same_text(const char *own, const char *name) noexcept {
    for (std::size_t i = 0;; ++i) {
        const char c = read(own[i]);
        if (c != name[i]) return false;
        if (c == '\0') return true;
    }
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

// The logging call's decision from an index, m.module not null: the first row
// of an equal name, its threshold, its sub-module list and its file list, as
// look_up and filter_message take it from the table. It reads the index only
// with acquire_load and never past its bounds, so it may read the published
// index while a reload rewrites it; the result then holds only if
// unchanged_since holds afterwards (rule 4 in state.h).
index_decision decide_by_index(const module_index &index, const message &m) noexcept;

// The row's lists, as filter_message takes them, from the index's copies;
// `flags` is the row's.
bool lists_pass(const module_index &index, std::size_t row, std::uint8_t flags,
                const message &m) noexcept;

// decide_by_index for a row already found, the first of the module's name.
inline by_index decide_for_row(const module_index &index, int row, const message &m) noexcept {
    const row_facts &facts = index.facts[row];
    const std::uint8_t flags = acquire_load(facts.flags);
    if (flags & (row_facts::creates_file | row_facts::lists_elsewhere)) return by_index::ask_table;
    const bool passes = m.format != nullptr && m.level >= acquire_load(facts.threshold) &&
                        ((flags & row_facts::any_list) == 0 ||
                         lists_pass(index, static_cast<std::size_t>(row), flags, m));
    return passes ? by_index::written : by_index::dropped;
}

// Row of the first entry named `name`, or -1; `rows` is the table the index
// was built from. The caller's name is read one byte at a time and only while
// it matches, so never past its terminator.
inline int find_module(const module_index &index, const module_entry *rows,
                       const char *name) noexcept {
    for (std::uint32_t rows_left =
             acquire_load(index.by_first[static_cast<unsigned char>(name[0])]);
         rows_left != 0; rows_left &= rows_left - 1) {
        const int row = __builtin_ctz(rows_left);
        const char *own = rows[row].name;
        if (own[0] == '\0') return row;  // the empty name, and name[0] is its terminator
        for (std::size_t i = 1;; ++i) {
            if (own[i] != name[i]) break;
            if (own[i] == '\0') return row;
        }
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
                  const module_entry *rows, const char *module) noexcept;

}  // namespace kestav
