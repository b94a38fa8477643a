// The logging call: the drop test, a pending reload, the decision from the
// published index or under the table's lock, and the hand-over to the
// destination.
#include "config/config_loader.h"
#include "decide/destinations.h"
#include "core/errno_kept.h"
#include "kestav.h"
#include "table/module_table.h"
#include "decide/routing.h"
#include "core/state.h"
#include "sinks/stream_sink.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace kestav {

namespace {

// A destination's configured text, copied while the table is locked, so that
// the destination is reached after the lock is released.
class outputto_copy {
public:
    outputto_copy() noexcept = default;
    outputto_copy(const outputto_copy &) = delete;
    outputto_copy &operator=(const outputto_copy &) = delete;
    ~outputto_copy() { std::free(heap_); }

    bool assign(const char *text) noexcept {
        const std::size_t n = std::strlen(text);
        if (n < sizeof local_) {
            std::memcpy(local_, text, n + 1);
            return true;
        }
        const errno_kept kept;  // ENOMEM
        heap_ = strdup(text);   // longer than any line of the file: a program's own row
        return heap_ != nullptr;
    }
    const char *get() const noexcept { return heap_ != nullptr ? heap_ : local_; }

private:
    char local_[line_buffer_size];
    char *heap_ = nullptr;
};

// True only for a message that the full decision would drop, tested in few
// enough instructions that the exported function stays close to an empty
// call: the lowest row of the module's first byte, its threshold and the
// sieves of its lists. What it cannot decide so cheaply it leaves to deliver.
// It reads the published index without a lock (rule 4 in state.h); the
// index of no configuration holds no row, so it finds none.
// Sets row and seen (the generation it read) when it found the module's row.
inline __attribute__((always_inline)) bool surely_dropped(const message &m, int &row,
                                                          std::uint64_t &seen) noexcept {
    const char *const module = m.module;
    if (module == nullptr) return true;
    const std::uint64_t generation = g_published_index.read_begin();
    // The index's address in a register the compiler cannot see through: it
    // then reaches each field from there in one instruction, not two
    // (bench/README.md, Instructions).
    const module_index *at = &g_published_index.index();
    asm("" : "+r"(at));
    const module_index &index = *at;
    const std::uint32_t candidates = acquire_load(
        index.by_first[static_cast<unsigned char>(module[0])]);
    // The exception of rule 4: no row starts with this byte.
    if (candidates == 0) return true;
    // The lowest row of the group, compared here as find_module would; when
    // it differs, any further rows with the same first byte are left to
    // deliver, so that this test needs few registers.
    // Through unsigned: the count is zero-extended, which costs nothing.
    const std::size_t found = static_cast<unsigned>(__builtin_ctz(candidates));
    // The row's name against the caller's, its first byte too: in an index
    // being rewritten the name may not be the one the group bit was set for.
    // The slot ends in NUL (rule 5 in state.h).
    if (!same_text<index_read>(index.name[found], module)) {
        return (candidates & (candidates - 1)) == 0 &&
               g_published_index.unchanged_since(generation);
    }
    row = static_cast<int>(found);
    seen = generation;
    const std::uint8_t flags = acquire_load(index.facts[found].flags);
    if (flags & row_facts::creates_file) return false;
    // The filters, with the lists' sieves for the lists.
    if (!passes_filters(sieve_row{{index, found, flags}}, m)) {
        return g_published_index.unchanged_since(generation);
    }
    return false;
}

// A reload taken in passing by the logging thread.
inline __attribute__((always_inline)) void take_reload_if_pending(int &row) noexcept {
    if (g_state.reload_pending.load(std::memory_order_acquire) != 0) {
        {
            // The caller's errno, whatever the load's system calls do to it;
            // the writers keep it too, so that the call can end in theirs.
            const errno_kept kept;
            take_pending_reload(load_config);
        }
        // Decided by the table in use now: the new one, or the old one
        // while another thread loads (rule 3 in state.h).
        row = -1;
    }
}

// What the decision under the table's lock hands to the destination, so that
// it is reached after the lock is released. The copy of its text is kept
// apart: in here it would keep these fields out of registers.
struct locked_choice {
    bool silent = false;  // false returned: dropped, and nothing reached
    std::FILE *stream = nullptr;
    path_trust trust;
    destination kind;
    bool passes;
};

// The decision under the table's read lock, for row unless the index changed
// since seen (or row is -1). False: the message goes nowhere.
inline __attribute__((always_inline)) bool decide_under_lock(const message &m, int row,
                                                             std::uint64_t seen, locked_choice &c,
                                                             outputto_copy &outputto) noexcept {
    const table_read_guard reading;
    // The generation is stable while the lock is held (rule 6 in state.h).
    const module_index &index = g_published_index.index();
    if (row < 0 || g_published_index.read_begin() != seen) {
        const found_row f = look_up(g_state.config_invalid == 0, g_state.module_count, index,
                                    m.module);
        if (f.outcome != lookup::found) return c.silent = true, false;
        row = f.row;
    }
    const module_entry &entry = g_allmodules[row];
    c.passes = passes_filters(table_row{entry, index.facts[row]}, m);
    c.kind = acquire_load(index.facts[row].kind);
    // A file destination is reached before its filters count (it is
    // created even when the message is dropped); any other only when the
    // message passes.
    if (!c.passes && !creates_file(c.kind)) return c.silent = true, false;
    if (const standard_stream *s = standard_stream_of(c.kind, m.level)) {
        c.stream = *s->stream;
    } else if (!outputto.assign(entry.outputto)) {
        return false;
    }
    // Plain reads: no publish runs while the lock is held (rule 6 in state.h).
    c.trust = index.facts[row].trust;
    return true;
}

// Everything after the drop test: a pending reload, the decision (from the
// index, without a lock, when it holds all the decision needs; else under
// the table's read lock), for the row the drop test found when no reload
// came in between, then the hand-over to the destination, outside any lock.
// *silent (when given) is set when the message was dropped and nothing reached.
__attribute__((noinline, cold)) std::int32_t deliver(const message &m, int row, std::uint64_t seen,
                                                     bool *silent = nullptr) noexcept {
    take_reload_if_pending(row);
    bool ignored;
    if (silent == nullptr) silent = &ignored;
    *silent = true;
    if (m.module == nullptr) return 0;
    const module_index &published = g_published_index.index();
    by_index outcome;
    if (row >= 0) {
        outcome = decide_for_row(published, row, m);
    } else {
        seen = g_published_index.read_begin();
        const index_decision d = decide_by_index(published, m);
        outcome = d.outcome;
        row = d.row;
    }
    const standard_stream *by_index_stream =
        outcome == by_index::written
            ? standard_stream_of(acquire_load(published.facts[row].kind), m.level)
            : nullptr;
    if (!g_published_index.unchanged_since(seen)) {
        row = -1;
    } else if (outcome == by_index::dropped) {
        return 0;
    } else if (by_index_stream != nullptr) {
        *silent = false;
        // Before anything else is set up. No cancellation while the line is
        // handed over (rule 7 in state.h).
        const cancellation_off cancellation;
        return write_to_stream(*by_index_stream->stream, m);
    }
    // Before the table's lock, and before any allocation: a thread cancelled
    // asynchronously must not leave either behind (rule 7 in state.h).
    const cancellation_off cancellation;
    locked_choice chosen;
    outputto_copy outputto;
    *silent = false;
    if (!decide_under_lock(m, row, seen, chosen, outputto)) {
        *silent = chosen.silent;
        return 0;
    }
    if (chosen.stream != nullptr) return write_to_stream(chosen.stream, m);
    return write_to(chosen.kind, outputto.get(), chosen.trust, chosen.passes, m);
}

// A call site's drop, remembered with the generation read before it was
// decided; a message of no format or of a level the key cannot hold is not.
inline void remember_drop(kestav_site *site, std::uint64_t generation, const message &m) noexcept {
    if (m.format == nullptr || m.level >= 8) return;
    __atomic_store_n(&site->dropped, KESTAV_SITE_KEY_(generation, m.level), __ATOMIC_RELAXED);
    __atomic_store_n(&site->generation, &g_decision_generation, __ATOMIC_RELAXED);
}

// The drop test of both entry points, before their arguments are touched.
inline __attribute__((always_inline)) bool dropped_at_once(const message &call, int &row,
                                                           std::uint64_t &seen) noexcept {
    return __builtin_expect(g_state.reload_pending.load(std::memory_order_acquire) == 0, 1) &&
           surely_dropped(call, row, seen);
}

}  // namespace

}  // namespace kestav

using namespace kestav;

// No stack protector here: the only local array is the va_list, handed on
// untouched, and the canary would lengthen the drop path (bench/README.md).
// deliver and the line writer, which own the buffers, keep theirs.
extern "C" KESTAV_API __attribute__((no_stack_protector)) std::int32_t _kestav(
    const char *file, std::int32_t line, const char *module, const char *submodule,
    std::uint32_t level, const char *format, ...) {
    // Most messages are dropped: decide that here, without a call or a frame to save.
    const message call{file, line, module, submodule, level, format, nullptr};
    int row = -1;
    std::uint64_t seen = 0;
    if (dropped_at_once(call, row, seen)) return 0;
    std::va_list args;
    va_start(args, format);
    // The record again, with the arguments, built only here: the drop test's
    // then never leaves registers.
    const message m{file, line, module, submodule, level, format, &args};
    const std::int32_t result = deliver(m, row, seen);
    va_end(args);
    // Rule 7 in state.h: the hand-over's cancellation point, now that the call holds nothing.
    pthread_testcancel();
    return result;
}

// _kestav for a caller that holds its arguments as a va_list: the same
// record, and its list. A va_list parameter is not the array the record
// points to: a copy is.
extern "C" KESTAV_API __attribute__((no_stack_protector)) std::int32_t _kestav_v(
    const char *file, std::int32_t line, const char *module, const char *submodule,
    std::uint32_t level, const char *format, std::va_list args) {
    const message call{file, line, module, submodule, level, format, nullptr};
    int row = -1;
    std::uint64_t seen = 0;
    if (dropped_at_once(call, row, seen)) return 0;
    std::va_list own;
    va_copy(own, args);
    const message m{file, line, module, submodule, level, format, &own};
    const std::int32_t result = deliver(m, row, seen);
    va_end(own);
    pthread_testcancel();  // as in _kestav
    return result;
}

// _kestav for a call site of the header's macros whose arguments other than
// the format's are constants: the same record and decision, and a drop that
// left no trace remembered in the site. The generation is read first and a
// pending request forgoes the memory, so that whatever changes after the
// reading makes the site's next call decide afresh.
extern "C" KESTAV_API __attribute__((no_stack_protector)) std::int32_t _kestav_site(
    kestav_site *site, const char *file, std::int32_t line, const char *module,
    const char *submodule, std::uint32_t level, const char *format, ...) {
    const std::uint64_t generation = __atomic_load_n(&g_decision_generation, __ATOMIC_ACQUIRE);
    const bool requested = g_state.reload_pending.load(std::memory_order_acquire) != 0;
    const message call{file, line, module, submodule, level, format, nullptr};
    int row = -1;
    std::uint64_t seen = 0;
    if (!requested && surely_dropped(call, row, seen)) {
        remember_drop(site, generation, call);
        return 0;
    }
    std::va_list args;
    va_start(args, format);
    const message m{file, line, module, submodule, level, format, &args};
    bool silent = false;
    const std::int32_t result = deliver(m, row, seen, &silent);
    va_end(args);
    if (silent && !requested) remember_drop(site, generation, call);
    pthread_testcancel();  // as in _kestav
    return result;
}
