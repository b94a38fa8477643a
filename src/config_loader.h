// The load of /tmp/kestav.conf into the table in use. Not installed.
#pragma once

// The loader is built from these two; its white-box users (tests, fuzzing)
// reach all three through this header.
#include "config_parser.h"
#include "config_trust.h"

namespace kestav {

// Loads config_path into g_allmodules and the library state. Writers only
// (under writer_guard): the new table is built aside and swapped in at once.
void load_config() noexcept;

// The final release: logging off, and every row's destination and lists freed.
void release_table() noexcept;

}  // namespace kestav
