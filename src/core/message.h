// The call record: one logging call's arguments as _kestav received them,
// built once there and handed whole to every step after it (the drop test,
// the decisions, the destination's writer, the line writer), so that no
// step takes two of its texts side by side, where a swap would compile.
// Not installed.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace kestav {

struct message {
    const char *file = nullptr;  // the source file, as the caller gave it (may be null)
    std::int32_t line = 0;
    const char *module = nullptr;
    const char *submodule = nullptr;  // may be null
    std::uint32_t level = 0;
    const char *format = nullptr;  // may be null: the message is then dropped
    // Null until the call has started reading its arguments, which only the
    // steps after the drop test need.
    std::va_list *args = nullptr;
};

}  // namespace kestav
