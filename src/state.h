// The library's process-wide state: the initialisation count, the reload
// request and whether a usable configuration is loaded. Not installed.
#pragma once

#include <atomic>
#include <cstdint>

namespace kestav {

struct library_state {
    std::int32_t init_count;
    // Set from signal context, so a lock-free byte.
    std::atomic<std::uint8_t> reload_pending;
    std::int32_t module_count;
    std::uint8_t config_invalid;
};
static_assert(std::atomic<std::uint8_t>::is_always_lock_free);

extern library_state g_state;

}  // namespace kestav
