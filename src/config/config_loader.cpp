// Swaps a freshly loaded table in for the one in use.
#include "config/config_loader.h"

#include "config/config_parser.h"
#include "config/config_trust.h"
#include "decide/destinations.h"
#include "core/error_text.h"
#include "table/module_table.h"
#include "trust/kept_directory.h"
#include "trust/open_failure.h"
#include "trust/process_ids.h"
#include "decide/routing.h"
#include "core/state.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace kestav {

namespace {

// The index of no row: what the logging call sees while logging is off.
// Not const: all zero, it then costs no bytes of the shared object.
constinit module_index no_rows{};

// What a load that cannot have the table's lock leaves undone.
constexpr const char *not_loaded = "the configuration in use stays";

// Logging off, under the table's write lock.
void switch_off() noexcept {
    g_state.config_invalid = 1;
    g_published_index.publish(no_rows);
    decisions_changed();
}

// The load's diagnostics, kept for after the writer's lock (rule 8 in state.h).
// A privileged program's name the line and the reason only: the two that
// would quote the configuration (a key, a list's rest) are said anew.
class kept_diagnostics final : public load_observer {
public:
    explicit kept_diagnostics(diagnostic_buffer &out) noexcept
        : out_(out), secure_(current_ids().secure) {}
    void line_read(int line_no, int, const char *, std::size_t) noexcept override {
        line_no_ = line_no;
    }
    void diagnostic(const char *text) noexcept override {
        const char *reason = !secure_ ? nullptr
                             : std::strncmp(text, "\nunexpected setting", 19) == 0
                                 ? "unexpected setting, ignored"
                             : std::strncmp(text, "\nparse_strings***", 17) == 0
                                 ? "more than 20 items in a list, the rest ignored"
                                 : nullptr;
        if (reason == nullptr) return out_.add(text);
        out_.add_formatted("\nload_config*** %s line %d: %s\n", config_path, line_no_, reason);
    }

private:
    diagnostic_buffer &out_;
    bool secure_;
    int line_no_ = 0;
};

}  // namespace

void load_config(diagnostic_buffer &out) noexcept {
    // Seen again at each load: a privilege drop since the last one.
    read_process_ids();
    const char *refusal = nullptr;
    const int in = open_config(config_path, &refusal);
    if (in < 0) {
        const int error = errno;
        if (refusal != nullptr) {
            out.add_formatted("\nload_config*** %s %s, ignoring it\n", config_path, refusal);
        } else if (error != ENOENT) {
            // No file is normal; one that cannot be read is not.
            out.add_formatted("\nload_config*** %s: %s\n", config_path, error_text(error).text);
        }
        const table_write_guard swapping(out, "load_config", not_loaded);
        if (swapping.held()) switch_off();
        return;
    }
    // Built aside, so that calls in other threads go on with the table in use
    // until the new one is complete. Writers only, so static (rule 9 in state.h).
    static module_entry fresh[KESTAV_MAX_MODULES];
    constinit static row_facts facts[KESTAV_MAX_MODULES]{};  // each row's record, beside it
    kept_diagnostics observer(out);
    // Read without stdio (rule 1 in state.h).
    static char block[1 << 16];
    const load_result r = load_descriptor(in, block, sizeof block, config_path, fresh, facts,
                                          settle_row, observer);
    ::close(in);
    char diagnostic[320];
    if (load_end_diagnostic(config_path, r, diagnostic, sizeof diagnostic)) out.add(diagnostic);
    // Each load's rows keep directories of their own (kept_directory.h).
    const std::uint32_t generation = next_kept_generation();
    for (int i = 0; i < (r.ok ? r.module_count : 0); ++i) {
        facts[i].trust.kept_slot = static_cast<std::uint8_t>(i + 1);
        facts[i].trust.kept_generation = generation;
    }
    constinit static module_index index{};  // likewise
    build_index(index, fresh, facts, r.ok ? r.module_count : 0);
    bool swapped = false;
    if (const table_write_guard swapping(out, "load_config", not_loaded); swapping.held()) {
        swapped = true;
        // A failed load still leaves the rows it read in the table, unused.
        std::swap_ranges(fresh, fresh + KESTAV_MAX_MODULES, g_allmodules);
        if (r.ok) {
            g_state.module_count = r.module_count;
            g_state.config_invalid = 0;
            g_published_index.publish(index);
            decisions_changed();
        } else {
            switch_off();
        }
    }
    // Each load's destinations have their own first failure.
    open_failures_unsaid();
    // Sockets connected now, as openlog(3) with LOG_NDELAY connects: a program
    // that enters a chroot or drops privileges before its first line keeps
    // its logger. Rows only writers change, read under the writers' lock.
    for (int i = 0; i < (swapped && r.ok ? r.module_count : 0); ++i) {
        const destination_kind &kind = kind_of(index.facts[i].kind);
        if (kind.connect_at_load != nullptr) {
            kind.connect_at_load(
                trusted_path{destination_path(index.facts[i].kind, g_allmodules[i].outputto),
                             index.facts[i].trust});
        }
    }
    // The previous rows, which no call can be reading any more (or, when
    // the table's lock could not be had, the new ones).
    for (module_entry &entry : fresh) release_entry(entry);
}

void release_table(diagnostic_buffer &out) noexcept {
    const table_write_guard swapping(out, "kestav_uninit", "it is left as it is");
    if (!swapping.held()) return;
    switch_off();
    // All rows: a load that failed part-way has rebuilt rows past module_count.
    for (module_entry &entry : g_allmodules) release_entry(entry);
    release_kept_directories();
}

}  // namespace kestav
