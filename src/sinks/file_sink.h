// The file destination: a line appended to the file the row names, which is
// created when missing. Not installed.
#pragma once

#include "line/line_writer.h"
#include "trust/path_trust.h"

#include <cstdint>

namespace kestav {

// Opens (creating) the file for appending, as its trust says, and writes the
// line when `passes`; a dropped message only makes sure that the file exists.
std::int32_t write_to_file(const trusted_path &to, bool passes, const message &m) noexcept;

}  // namespace kestav
