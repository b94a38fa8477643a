// The file destination: a line appended to the file the row names, which is
// created when missing. Not installed.
#pragma once

#include "core/message.h"
#include "trust/path_trust.h"

#include <cstdint>

namespace kestav {

// The file writer's result when a socket sits at the path (a logger that
// started after the program, in the file's place): nothing was written, and
// the kind's row names the writer that takes the line (destinations.h).
inline constexpr std::int32_t found_socket = INT32_MIN;

// Opens (creating) the file for appending, as its trust says, and writes the
// line when `passes`; a dropped message only makes sure that the file exists.
std::int32_t write_to_file(const trusted_path &to, bool passes, const message &m) noexcept;

}  // namespace kestav
