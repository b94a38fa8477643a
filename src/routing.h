// What the logging call decides for a message: the lookup index built from
// the table at load time, the destination of a row and its filters.
// Not installed.
#pragma once

#include "destinations.h"
#include "kestav.h"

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

// The filters of one row, in the order the logging call applies them.
verdict filter_message(const module_entry &entry, const char *submodule, const char *file,
                       std::uint32_t level) noexcept;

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

struct module_index {
    std::uint32_t by_first[256];  // bit r set: row r's name starts with this byte
    // Copies of the rows' names, for the logging call's drop test: no pointer
    // leads out of the index, so a read that races with a reload cannot fault.
    char name[KESTAV_MAX_MODULES][KESTAV_NAME_SIZE];
    std::uint32_t level[KESTAV_MAX_MODULES];
    destination kind[KESTAV_MAX_MODULES];
    std::uint8_t lists[KESTAV_MAX_MODULES];  // has_submodule_list | has_file_list
    list_sieve submodules[KESTAV_MAX_MODULES];
    list_sieve files[KESTAV_MAX_MODULES];
    static constexpr std::uint8_t has_submodule_list = 1, has_file_list = 2;
};
static_assert(KESTAV_MAX_MODULES <= 32, "one bit per row");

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

// Fills the index from the first `count` rows.
void build_index(module_index &index, const module_entry *rows, int count) noexcept;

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
