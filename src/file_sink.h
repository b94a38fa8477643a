// The file destination: a line appended to the file the row names, which is
// created when missing. Not installed.
#pragma once

#include "line_writer.h"

#include <cstdint>

namespace kestav {

// Opens (creating) `path` for appending and writes the line when `passes`;
// a dropped message only makes sure that the file exists.
std::int32_t write_to_file(const char *path, bool passes, const message &m) noexcept;

}  // namespace kestav
