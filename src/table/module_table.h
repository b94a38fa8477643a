// The module table's helpers: level names, releasing a row, name lists.
// Not installed.
#pragma once

#include "kestav.h"

#include <cstdint>

namespace kestav {

// Bytes of the configuration file's line buffer: a read takes at most one
// less, longer lines are read in pieces, so no text a row holds from the
// file is longer than line_buffer_size - 1.
inline constexpr int line_buffer_size = 1024;

// The library's own calls use these, never the exported strindex and
// parse_strings: a host program that defines a function of either name
// (strindex is a textbook's example) takes the exported name for its own
// calls, and a call through that name would reach the host's function.
// Hidden, so they bind inside the library whatever the link options.
char *find_byte(const char *text, std::int32_t c) noexcept;

std::uint32_t level_from_name(const char *name) noexcept;
// nullptr for 0 and for numbers without a name.
const char *level_name(std::uint32_t level) noexcept;
// Frees outputto, modules and files, leaving each NULL.
void release_entry(module_entry &entry) noexcept;

// Slots of a list the filters and the drop test look at: count, bounded by the
// fixed array whatever a program wrote there (0 or less: none).
inline int used_slots(const string_list &list) noexcept {
    return list.count < KESTAV_MAX_STRINGS ? list.count : KESTAV_MAX_STRINGS;
}

// Where diagnostics go: the library writes them to stderr (this base class),
// the checker shows them at the line that caused them.
class diagnostic_sink {
public:
    // The exact text the library reports on stderr (unexpected setting, list cut, ...).
    virtual void diagnostic(const char *text) noexcept;

protected:
    ~diagnostic_sink() = default;
};

// parse_strings, reporting a cut list to `sink` (see find_byte).
std::int32_t parse_strings_to(string_list *list, const char *text, diagnostic_sink &sink) noexcept;

}  // namespace kestav
