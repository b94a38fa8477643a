// The process-wide state, its locks, their behaviour across fork, the
// pending reload and the diagnostics kept for after the locks.
#include "core/state.h"

#include "core/errno_kept.h"
#include "core/error_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace kestav {

library_state g_state;
std::uint64_t g_decision_generation;
pthread_mutex_t g_writer_mutex = PTHREAD_MUTEX_INITIALIZER;
// Writers first: threads that keep logging must not hold a reload off.
pthread_rwlock_t g_table_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
pthread_mutex_t g_stamp_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

// The forking thread's cancellation state, from before_fork to the handler
// that ends the fork; under g_writer_mutex.
int fork_cancel_state;

// A child forked while another thread held a lock must not inherit it held:
// fork waits until no writer is at work and no time is being converted, and
// the child starts with those locks free and a fresh table lock. The table's
// lock is not taken: only writers change what it guards, and a call that is
// deciding only reads, so fork need not wait for it (a thread that holds a
// standard stream's lock may be deciding).
// The standard streams are the host's, and fork leaves them to it: they are
// neither flushed nor emptied, so fork neither waits on a stalled stream nor
// drops what the host buffered, and the child inherits their buffers as it
// would without the library. A line enters a buffer whole: it is copied
// there only when it fits, and the buffer's end moves once the copy is done,
// so a child never holds part of one (stream_sink.cpp).
void before_fork() {
    int cancel_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    pthread_mutex_lock(&g_writer_mutex);
    pthread_mutex_lock(&g_stamp_mutex);
    fork_cancel_state = cancel_state;
}

void after_fork_in_parent() {
    const int cancel_state = fork_cancel_state;
    pthread_mutex_unlock(&g_stamp_mutex);
    pthread_mutex_unlock(&g_writer_mutex);
    pthread_setcancelstate(cancel_state, nullptr);
}

void after_fork_in_child() {
    // This thread took the two mutexes; readers in threads that the child
    // has not may have held the table's lock, so it starts afresh.
    pthread_mutex_unlock(&g_stamp_mutex);
    pthread_mutex_unlock(&g_writer_mutex);
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&g_table_lock, &attr);
    pthread_rwlockattr_destroy(&attr);
    pthread_setcancelstate(fork_cancel_state, nullptr);
}

// Rule 10: at load time, before the host's main (or, for dlopen, before the
// host's later registrations) can register its own.
// After the sockets' (priority 101), so that this prepare runs first.
__attribute__((constructor(102))) void register_fork_handlers() {
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

}  // namespace

void cancellation_off::act_on_a_sent_request() noexcept {
    {
        const errno_kept kept;
        // A cancellation point that does nothing: it waits for a signal on
        // its way (glibc's cancellation points do), which acts here.
        ::close(-1);
    }
    pthread_testcancel();
}

table_write_guard::table_write_guard(diagnostic_buffer &out, const char *who,
                                     const char *undone) noexcept {
    // The real-time clock, as the timed lock takes it: a clock set back
    // lengthens the wait, never makes it endless.
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += table_wait_ms / 1000;
    deadline.tv_nsec += table_wait_ms % 1000 * 1'000'000;
    if (deadline.tv_nsec >= 1'000'000'000) {
        ++deadline.tv_sec;
        deadline.tv_nsec -= 1'000'000'000;
    }
    held_ = pthread_rwlock_timedwrlock(&g_table_lock, &deadline) == 0;
    // Writers only: the flag is under g_writer_mutex.
    static bool said;
    if (!held_ && !said) {
        said = true;
        out.add_formatted("\n%s*** the module table is still in use after %ld s: %s\n", who,
                          table_wait_ms / 1000, undone);
    }
}

diagnostic_buffer::~diagnostic_buffer() { std::free(text_); }

void diagnostic_buffer::add(const char *text) noexcept {
    const std::size_t n = std::strlen(text);
    if (n > max_size - len_) return;
    if (len_ + n > cap_) {
        std::size_t cap = cap_ != 0 ? cap_ : 256;
        while (cap < len_ + n) cap *= 2;
        auto *grown = static_cast<char *>(std::realloc(text_, cap));
        if (grown == nullptr) return;
        text_ = grown;
        cap_ = cap;
    }
    std::memcpy(text_ + len_, text, n);
    len_ += n;
}

void diagnostic_buffer::add_formatted(const char *format, ...) noexcept {
    // Every formatted diagnostic is one line of a path and a few words. A
    // longer one (a long path) keeps its start and its end, where the words
    // and the newline are, and gives up its middle.
    char line[512];
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n >= static_cast<int>(sizeof line)) {
        if (char *whole = static_cast<char *>(std::malloc(static_cast<std::size_t>(n) + 1))) {
            std::vsnprintf(whole, static_cast<std::size_t>(n) + 1, format, again);
            constexpr std::size_t head = 200, tail = sizeof line - head - 4;
            std::memcpy(line + head, "...", 3);
            std::memcpy(line + head + 3, whole + n - tail, tail + 1);
            std::free(whole);
        } else {
            std::memcpy(line + sizeof line - 5, "...\n", 5);  // the end at least
        }
    }
    va_end(again);
    add(line);
}

void diagnostic_buffer::add_error(const char *prefix, int err) noexcept {
    add_formatted("%s: %s\n", prefix, error_text(err).text);
}

void diagnostic_buffer::write_out() noexcept {
    if (len_ != 0) std::fwrite(text_, 1, len_, stderr);
    len_ = 0;
}

void load_serving_requests(load_function load, diagnostic_buffer &out) noexcept {
    // Only writers set the flag, so it is clear here and `served` is the count.
    const std::uint64_t served = g_state.reload_pending.fetch_add(load_under_way,
                                                                  std::memory_order_acq_rel);
    load(out);
    g_state.reload_pending.fetch_sub(served + load_under_way, std::memory_order_release);
}

void take_pending_reload(load_function load) noexcept {
    if (g_state.reload_pending.load(std::memory_order_acquire) & load_under_way) return;
    // Also while the diagnostics are written, so that their buffer is always freed.
    const cancellation_off cancellation;
    diagnostic_buffer out;
    if (pthread_mutex_trylock(&g_writer_mutex) != 0) return;
    // Another thread may have loaded since this one saw the request.
    if (g_state.reload_pending.load(std::memory_order_acquire) != 0) {
        load_serving_requests(load, out);
    }
    pthread_mutex_unlock(&g_writer_mutex);
    out.write_out();
}

}  // namespace kestav
