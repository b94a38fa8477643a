// The load of /tmp/kestav.conf into the table in use. Not installed.
#pragma once

// The loader is built from the parser, the file's trust check and the
// paths' judgement; its white-box users (tests, fuzzing) reach them through
// this header.
#include "config/config_parser.h"
#include "config/config_trust.h"
#include "trust/path_trust.h"
#include "core/state.h"

#include "kestav.h"

namespace kestav {

// Loads config_path into g_allmodules and the library state. Writers only
// (under writer_guard): the new table is built aside and swapped in at once.
// Its diagnostics go to `out`, for stderr once the lock is released.
void load_config(diagnostic_buffer &out) noexcept;

// The final release: logging off, and every row's destination and lists freed.
void release_table() noexcept;

}  // namespace kestav
