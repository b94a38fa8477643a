// The library's process-wide state, its locks and the fork handlers.
// Not installed.
//
// Every lock, atomic, fork handler and per-thread variable of the library,
// in one place (a new one is added here):
// - Locks, in the order they are taken (rule 1): the C library's list of
//   streams, which the library never takes; the host's standard streams'
//   own locks; g_writer_mutex (writers); g_table_lock (the table, read side
//   for the logging call); each socket slot's backlog lock (socket_backlog.h,
//   rule 16); g_stamp_mutex (time conversion, time_stamp.cpp);
//   g_socket_mutex (socket_cache.cpp, a leaf: rule 11).
// - Atomics: g_state.reload_pending (rule 3); the published index's started_
//   and finished_ counters and every field of its index, stored with release
//   and read with acquire (rule 4, routing.h); g_decision_generation and
//   each call site's words generation and dropped (kestav_site, kestav.h:
//   rule 13); g_said (open_failure.cpp: one open failure said per load); the
//   process's ids (process_ids.cpp): g_read, g_secure, g_euid and g_egid,
//   each a word of its own that a load writes again while calls read them,
//   and g_named, set with release once g_executable is written (rule 14); the kept
//   directories (kept_directory.cpp): per slot of g_slots its sequence count
//   (odd while its one keeper, the one that set keeping, writes), fd, dev,
//   ino, ctime, generation and until, read without a lock and valid when the
//   count was even and unchanged, per entry of g_retired fd, dev and ino,
//   and g_users, g_closing and g_generation (rule 15); the walk buffers'
//   used flags (walker.cpp: g_pool, claimed by exchange and never waited for: one
//   claimed at a fork stays so in the child, which walks with another or
//   with the heap's); the system
//   logger's g_senders (with its closing flag), g_pid, and per slot of
//   g_connections claimed, epoch, users[2] and each held_socket's fd and
//   cookie (socket_cache.cpp, rule 11), and its backlog's ring_, held and
//   dropped (socket_backlog.h, rule 16).
// - Fork handlers, registered when the library is loaded (rule 10), first
//   socket_cache.cpp's (takes g_socket_mutex; the child forgets the senders,
//   the retired sockets and every backlog, whose lock it makes anew), then
//   state.cpp's (takes g_writer_mutex and g_stamp_mutex; the child starts a
//   fresh table lock), in that order by constructor priority. Prepare
//   handlers run in the reverse order, so fork takes g_writer_mutex and
//   g_stamp_mutex before g_socket_mutex, as rule 1 orders them. No handler
//   touches a standard stream: the child inherits the host's streams as
//   they are (rule 12).
// - At exit: socket_cache.cpp's destructor hands over what the backlogs hold
//   (rule 16), counted as a sender, unless the final release is at work.
// - Per thread: t_stamp (time_stamp.cpp), the last time stamp made.
// tests/structure/rules_block.sh fails when src/ declares a lock, atomic,
// per-thread variable or fork handler that this list does not name.
//
// The concurrency rules:
// 1. Lock order: the standard streams' own locks (a host thread may hold one
//    while it calls us), then g_writer_mutex, then g_table_lock, then
//    g_stamp_mutex. The C library's list of streams comes before the
//    streams' locks (fflush(NULL) holds it while it waits for each stream's
//    lock), so no call takes it: nothing opens or closes a stream. Loads
//    read the file with read(2); the zone's file, which the C library reads
//    through a stream at its first time conversion, is read by kestav_init
//    (read_time_zone, time_stamp.h). Fork takes g_writer_mutex and
//    g_stamp_mutex, no stream's lock and not the table's lock (rule 2: with
//    no writer at work the table is whole). The logging call holds the
//    table's read side only while it decides, and takes g_stamp_mutex only
//    outside it. No library lock is held while a standard stream is written.
// 2. Writers (kestav_init, kestav_uninit, a load) run one at a time under
//    g_writer_mutex: init_count is theirs alone. They build a new table aside
//    and change g_allmodules, module_count and config_invalid only under the
//    write side of g_table_lock; the logging call reads those under the read side.
//    A writer waits for the write side at most table_wait_ms, then changes
//    nothing and says so once (table_write_guard): a thread that left a call
//    by siglongjmp may hold the read side for ever.
// 3. reload_pending counts the requests no load has served yet: the signal
//    handler adds 1 (release); a load adds load_under_way before it opens
//    the file and, once the new table is published, takes off that flag and
//    the count it found, so a request that came after the opening stays
//    counted. A logging call that sees a count (acquire) loads only if it
//    gets g_writer_mutex at once and no load is under way; otherwise it
//    goes on with the table in use: no call waits for another thread's load.
// 4. The published index (routing.h) is rewritten only under the write side,
//    while calls read it without a lock, every field with an acquire load: a
//    decision taken from it counts only if unchanged_since(the generation
//    read first) holds afterwards. The one exception: a zero by_first word, one
//    atomic word that some whole configuration wrote, drops without the check.
//    The index holds every row's name, threshold, kind and lists, so a call
//    takes the read side only to reach a kind with a writer (a file, also for
//    a dropped message), for lists too long for the index, or when the check
//    fails.
// 5. The last byte of every name slot of the index, and of its list text, is
//    NUL, so a racing read of a name or an item never runs past its array.
// 6. While the read side is held, no publish can run: the generation is stable.
// 7. No cancellation point is reached while a library lock is held: the
//    writers, the time conversion and fork run with cancellation disabled.
//    So does a logging call while it hands its line over: it holds a
//    standard stream's lock, a count, a descriptor or a buffer across the
//    system calls of the line, and while it decides under the table's lock.
//    A request that came meanwhile is acted on where the call ends, once it
//    holds nothing (pthread_testcancel in the exported functions). A thread
//    of the asynchronous type may be cancelled at any instruction: so it is
//    made deferred (and disabled) before anything is taken (a lock, memory,
//    a descriptor, a count) and put back only after it is given back
//    (cancellation_off). The drop test takes nothing.
// 8. Diagnostics found under g_writer_mutex are kept in a diagnostic_buffer
//    and written to stderr after it is released (rule 1).
// 9. Loads are serialised, so their large buffers are static, not on the
//    stack of whichever thread happens to load.
// 10. The fork handlers are registered when the library is loaded, so that
//    handlers the host registers later run their prepare before ours and
//    their parent and child handlers after ours.
// 11. The system logger's sockets (socket_cache.cpp) have a lock of
//    their own, a leaf taken by no one holding it, and by fork: under it a
//    slot is claimed or a socket made and published, nothing that blocks or
//    allocates. A sender counts itself in one atomic word that also holds the
//    final release's closing flag, so the release closes no socket a send
//    may still use; it waits for the count at most sender_wait_ms, then
//    closes nothing and says so once (a count left by siglongjmp).
// 12. A line enters a standard stream's buffer whole or not at all: it is
//    copied only when it fits, and the buffer's end moves once the copy is
//    done; a line that does not fit goes out by write(2) with what the
//    buffer held (stream_sink.cpp). So a child forked at any moment holds no
//    part of a line, and fork need neither flush nor empty the streams.
// 13. g_decision_generation counts the changes a decision may depend on; it
//    is added to (release) only after the change is visible: a table
//    published, a request counted. A call site's drop is remembered in its
//    words with relaxed stores, keyed by the count the call read (acquire)
//    before it decided; the host's inline code reads them relaxed and drops
//    without a call only while the count is still that one, so a word read
//    stale at worst makes the site decide afresh.
// 14. The process's ids are read by each load, under g_writer_mutex, and
//    read by anyone with relaxed loads; g_read (release, acquire) says they
//    were read once. The executable's name is written once, by the first
//    load, before g_named is set (release).
// 15. A kept directory's slot is written only by the thread that set its
//    keeping flag (tried, never waited for, so no lock order and nothing
//    for fork to take: a flag held at a fork leaves the child walking that
//    row's path), under a sequence count that readers check around their
//    relaxed reads. A line that uses a kept descriptor counts itself in
//    g_users; a replaced descriptor is retired and closed only by a closer
//    (g_closing, tried) that reads g_users as 0 after taking it from its
//    place, so no line can still be using it.
// 16. Each socket slot's backlog (socket_backlog.h) has a lock of its own,
//    taken only by a send that finds records held (held or dropped not 0,
//    two relaxed loads), by a line that waited out the bound, by the final
//    release and at exit. Under it only sends that never wait (MSG_DONTWAIT),
//    copies into the ring, a new socket (g_socket_mutex after it) and this
//    thread's time stamp (g_stamp_mutex after it); the ring is reserved
//    (mmap) before it is taken, and given back (munmap) by the final release
//    with no sender left. The final release and exit wait for room with it
//    let go, and exit only tries it (a signal handler's exit may have
//    interrupted its own thread's call under it). held and dropped are
//    changed under it alone. Fork does not take it: a child's backlog is
//    its parent's to send, so the child empties it and makes the lock anew.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

namespace kestav {

struct library_state {
    std::int32_t init_count;  // writers only
    // Rule 3; added to from signal context, so lock-free.
    std::atomic<std::uint64_t> reload_pending;
    std::int32_t module_count;    // changed under the table's write lock
    std::uint8_t config_invalid;  // likewise
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
// Added to reload_pending while a load runs; the count stays below it.
inline constexpr std::uint64_t load_under_way = std::uint64_t{1} << 63;

// Hidden: the logging call then reads it directly, not through the GOT.
__attribute__((visibility("hidden"))) extern library_state g_state;

// Counts the changes a decision may depend on: each load (its table
// published), each reload request. A call site of the header's macros keeps
// the count its last drop was decided under, and drops again without a call
// only while the count is the same. Read with relaxed atomics by the host's
// code; hidden, as only the library changes it.
__attribute__((visibility("hidden"))) extern std::uint64_t g_decision_generation;
// After the change is visible: a new table published, a request counted.
inline void decisions_changed() noexcept {
    __atomic_fetch_add(&g_decision_generation, 1, __ATOMIC_RELEASE);
}

extern pthread_mutex_t g_writer_mutex;
extern pthread_rwlock_t g_table_lock;
// Held while the line writer converts a time: the C library's conversion
// takes a lock of its own, so fork must wait for it.
extern pthread_mutex_t g_stamp_mutex;

// Rule 7, for a scope: the thread's cancellation state and type are put
// back at its end. The deferred type too, as a thread of the asynchronous
// type may be cancelled at any instruction. glibc (2.36) acts on a
// cancellation signal sent before the type changed should it arrive during
// a system call that is a cancellation point, whatever the state: so such a
// thread meets one cancellation point first, holding nothing, where a
// request already sent acts. The type is put back last, so that a request
// that came meanwhile acts once nothing is held. Every call here is safe
// under asynchronous cancellation.
class cancellation_off {
public:
    cancellation_off() noexcept {
        pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &old_type_);
        if (old_type_ == PTHREAD_CANCEL_ASYNCHRONOUS) act_on_a_sent_request();
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state_);
    }
    ~cancellation_off() {
        pthread_setcancelstate(old_state_, nullptr);
        if (old_type_ == PTHREAD_CANCEL_ASYNCHRONOUS) {
            pthread_setcanceltype(old_type_, nullptr);
        }
    }
    cancellation_off(const cancellation_off &) = delete;
    cancellation_off &operator=(const cancellation_off &) = delete;

private:
    static void act_on_a_sent_request() noexcept;

    int old_type_;
    int old_state_;
};

struct writer_guard {
    writer_guard() noexcept { pthread_mutex_lock(&g_writer_mutex); }
    ~writer_guard() { pthread_mutex_unlock(&g_writer_mutex); }
    writer_guard(const writer_guard &) = delete;
    writer_guard &operator=(const writer_guard &) = delete;

private:
    // A member: off before the lock is taken, back on after it is released.
    cancellation_off cancellation_;
};

struct table_read_guard {
    table_read_guard() noexcept { pthread_rwlock_rdlock(&g_table_lock); }
    ~table_read_guard() { pthread_rwlock_unlock(&g_table_lock); }
    table_read_guard(const table_read_guard &) = delete;
    table_read_guard &operator=(const table_read_guard &) = delete;
};

// Taken by writers only, for the moment of the swap, and for at most
// table_wait_ms: readers hold the read side only while they decide, but a
// thread that left a call without returning from it (siglongjmp out of a
// signal handler) holds it for ever, and a writer must not wait for ever
// too. Without the lock the writer changes nothing; the first time, it says
// so (who, the reporting function, and what is left undone) in `out`.
inline constexpr long table_wait_ms = 2000;
class diagnostic_buffer;
class table_write_guard {
public:
    table_write_guard(diagnostic_buffer &out, const char *who, const char *undone) noexcept;
    ~table_write_guard() {
        if (held_) pthread_rwlock_unlock(&g_table_lock);
    }
    table_write_guard(const table_write_guard &) = delete;
    table_write_guard &operator=(const table_write_guard &) = delete;
    bool held() const noexcept { return held_; }

private:
    bool held_;
};

// Rule 8: the text of diagnostics, written to stderr by write_out once the
// writer's lock is released. It grows on the heap as needed, up to more than
// any load can report (each of at most KESTAV_MAX_MODULES lines of at most
// 1023 bytes yields at most 11 bytes of diagnostics per byte, and at most
// four lines of what it loses without failing); what does not
// fit, or finds no memory, is left out whole.
class diagnostic_buffer {
public:
    diagnostic_buffer() noexcept = default;
    diagnostic_buffer(const diagnostic_buffer &) = delete;
    diagnostic_buffer &operator=(const diagnostic_buffer &) = delete;
    ~diagnostic_buffer();

    void add(const char *text) noexcept;
    void add_formatted(const char *format, ...) noexcept __attribute__((format(printf, 2, 3)));
    // What perror(prefix) writes for the error err.
    void add_error(const char *prefix, int err) noexcept;
    // All of it to stderr, in one write, and the buffer emptied.
    void write_out() noexcept;
    // What it holds so far.
    const char *text() const noexcept { return text_; }
    std::size_t size() const noexcept { return len_; }

    static constexpr std::size_t max_size = 1u << 18;

private:
    char *text_ = nullptr;
    std::size_t len_ = 0;
    std::size_t cap_ = 0;
};

using load_function = void (*)(diagnostic_buffer &) noexcept;

// A load by a writer (under writer_guard) that serves the requests counted
// so far (rule 3).
void load_serving_requests(load_function load, diagnostic_buffer &out) noexcept;

// The reload a SIGUSR2 asked for, done with `load` by a logging call that
// sees the request, unless another writer is at work (rule 3): the call then
// goes on with the table in use, and a later call loads. The loader is
// handed in so that this state does not depend on it.
void take_pending_reload(load_function load) noexcept;

}  // namespace kestav
