// The system logger destination's wire form: each line one datagram in the
// form syslog(3) sends. Not installed.
#pragma once

#include "core/message.h"
#include "trust/path_trust.h"

#include <cstdint>

namespace kestav {

// Sends the line as one record when `passes`; a dropped message sends
// nothing. The record's length, -1 when it was not sent, 0 when the socket
// is one the path trust rule does not let a line follow.
std::int32_t write_to_system_logger(const trusted_path &to, bool passes, const message &m) noexcept;

}  // namespace kestav
