// What the logging call decides for a message: the lookup index built from
// the table at load time, the destination of a row and its filters.
// Not installed.
#pragma once

#include "kestav.h"

#include <cstddef>
#include <cstdint>

namespace kestav {

enum class destination : std::uint8_t { standard_by_level, standard_output, standard_error, file };

destination destination_of(const module_entry &entry) noexcept;
// The standard stream for a level when the row names none.
bool level_goes_to_stdout(std::uint32_t level) noexcept;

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
        return (set[bit >> 6] >> (bit & 63)) & 1;
    }
    bool may_match(const char *name) const noexcept {
        const auto first = static_cast<unsigned char>(name[0]);
        if (has(open_after, first)) return true;
        return first != 0 && has(pairs, pair(first, static_cast<unsigned char>(name[1])));
    }
};

struct module_index {
    std::uint32_t by_first[256];           // bit r set: row r's name starts with this byte
    const char *name[KESTAV_MAX_MODULES];  // the rows' own names, for the logging call's drop test
    std::uint32_t level[KESTAV_MAX_MODULES];
    destination kind[KESTAV_MAX_MODULES];
    std::uint8_t lists[KESTAV_MAX_MODULES];  // has_submodule_list | has_file_list
    list_sieve submodules[KESTAV_MAX_MODULES];
    list_sieve files[KESTAV_MAX_MODULES];
    static constexpr std::uint8_t has_submodule_list = 1, has_file_list = 2;
};
static_assert(KESTAV_MAX_MODULES <= 32, "one bit per row");

// The index of the table in use; valid while config_invalid is 0.
extern module_index g_index;

// Fills the index from the first `count` rows.
void build_index(module_index &index, const module_entry *rows, int count) noexcept;

// Row of the first entry named `name`, or -1; `rows` is the table the index
// was built from. The caller's name is read one byte at a time and only while
// it matches, so never past its terminator.
inline int find_module(const module_index &index, const module_entry *rows,
                       const char *name) noexcept {
    for (std::uint32_t rows_left = index.by_first[static_cast<unsigned char>(name[0])];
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

}  // namespace kestav
