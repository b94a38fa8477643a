// The load of /tmp/kestav.conf into the table in use. Not installed.
#pragma once

#include "core/state.h"

namespace kestav {

// Loads config_path into g_allmodules and the library state. Writers only
// (under writer_guard): the new table is built aside and swapped in at once.
// Its diagnostics go to `out`, for stderr once the lock is released.
void load_config(diagnostic_buffer &out) noexcept;

// The final release: logging off, and every row's destination and lists
// freed; what keeps it from doing so goes to `out`.
void release_table(diagnostic_buffer &out) noexcept;

}  // namespace kestav
