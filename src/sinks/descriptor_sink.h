// A line to a descriptor opened for appending, in one write. Not installed.
#pragma once

#include "core/message.h"

#include <cstdint>

namespace kestav {

// The line of the call `m` (its args set) to fd: its length, 0 when it could
// not be formatted, -1 when it was not written whole.
std::int32_t write_to_descriptor(int fd, const message &m) noexcept;

}  // namespace kestav
