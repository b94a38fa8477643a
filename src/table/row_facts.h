// One row's own record: what the library keeps of a configured row beside
// the exported module_entry, whose layout the interface fixes. The parser
// fills it next to the row, the load completes it (the kind, the path's
// trust) and publishes it in the index, where every decision reads it.
// A new setting lives here, not in module_entry. Not installed.
#pragma once

#include "trust/path_trust.h"

#include <cstdint>

namespace kestav {

// A row of destination_kinds (destinations.h), by position.
enum class destination : std::uint8_t {};

struct row_facts {
    // level=: the lowest level written. Also in the exported row's level,
    // which the interface shows.
    std::uint32_t threshold = 0;
    destination kind{};  // decided from outputto once per load (settle_row)
    std::uint8_t flags = 0;
    // How the destination's path is opened, judged by the load (kinds with a
    // writer only).
    path_trust trust;
    std::int32_t line_no = 0;  // the configuration's physical line of the row

    // The kind's creates_file: a dropped message still reaches the
    // destination, so the index never drops it alone.
    static constexpr std::uint8_t creates_file = 1;
    static constexpr std::uint8_t has_submodule_list = 2, has_file_list = 4;
    // The row's lists did not fit in the index: only the table decides them.
    static constexpr std::uint8_t lists_elsewhere = 8;
};

}  // namespace kestav
