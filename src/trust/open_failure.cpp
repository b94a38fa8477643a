// Saying once per load that a destination could not be opened.
#include "trust/open_failure.h"

#include "core/errno_kept.h"
#include "core/error_text.h"
#include "core/state.h"
#include "trust/process_ids.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace kestav {

namespace {

// Set by the first failure said since the load. A call that began before a
// load may say its failure after it: that then stands for the new load's.
std::atomic<bool> g_said{false};

}  // namespace

void say_open_failure(const char *writer, const message &m, const char *path, refusal why, int err,
                      int config_line) noexcept {
    if (g_said.load(std::memory_order_relaxed) || g_said.exchange(true)) return;
    const errno_kept kept;
    {
        // Written as the load's diagnostics are, under no library lock.
        const cancellation_off cancellation;
        diagnostic_buffer out;
        if (current_ids().secure) {
            char where[48] = "the configuration";
            if (config_line > 0)
                std::snprintf(where, sizeof where, "line %d of the configuration", config_line);
            if (why != refusal::none) {
                out.add_formatted("\n%s*** %s: the destination %s\n", writer, where,
                                  refusal_of(why).words);
            } else {
                out.add_formatted("\n%s*** %s: the destination: %s\n", writer, where,
                                  error_text(err).text);
            }
        } else if (why != refusal::none) {
            out.add_formatted("\n%s*** module %s: %s %s\n", writer, m.module, path,
                              refusal_of(why).words);
        } else {
            out.add_formatted("\n%s*** module %s: ", writer, m.module);
            out.add_error(path, err);
        }
        out.write_out();
    }
}

void open_failures_unsaid() noexcept { g_said.store(false, std::memory_order_relaxed); }

}  // namespace kestav
