// The standard streams' destination: a line through the host's stream, its
// buffer and its lock. Not installed.
#pragma once

#include "core/message.h"

#include <cstdint>
#include <cstdio>

namespace kestav {

// The line of the call `m` (its args set) to `stream`, never cut by the
// stream's buffer: its length, 0 when it could not be formatted, -1 when the
// write failed.
std::int32_t write_to_stream(std::FILE *stream, const message &m) noexcept;

}  // namespace kestav
