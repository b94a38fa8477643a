// The records a system logger socket could not take without waiting, held in
// the process for that destination, oldest first, until a later call, the
// final release or the process's exit hands them over. Not installed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <sys/socket.h>

namespace kestav {

// The bounds of one destination's backlog: its bytes (each record and 4
// bytes of length) and its records. Reserved once, at the destination's
// first wait, and touched only as far as it is used.
inline constexpr std::size_t backlog_bytes = std::size_t{4} << 20;
inline constexpr std::uint32_t backlog_records = 32768;

// A ring of records: a 4-byte length and the bytes, either of which may wrap
// around the end, so that no byte of the ring is wasted; a record is sent
// from at most two pieces. Everything but `held` and `dropped` is used under
// `lock` alone.
class socket_backlog {
public:
    // The records held, and the records dropped since the last count record
    // went: read without the lock, so that a line finds an empty backlog in
    // two loads; changed under it. First, so that they share a cache line
    // with the socket's fields a line reads anyway.
    std::atomic<std::uint32_t> held{0};
    std::atomic<std::uint64_t> dropped{0};

    // Held by whoever hands records over or adds one: nothing under it
    // blocks (sends that would block fail at once) and nothing allocates.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    // The record stamps ("Mmm dd hh:mm:ss") of the first and last dropped line.
    char first_drop[16] = {};
    char last_drop[16] = {};
    // When the last record that counts them was held (monotonic ns).
    std::int64_t counted_at = 0;

    // The ring's memory, reserved outside any lock (mmap); false when none
    // can be had. A ring reserved by two threads at once keeps the first.
    bool reserve() noexcept;
    bool reserved() const noexcept { return ring_.load(std::memory_order_acquire) != nullptr; }

    // Whether a record of n bytes fits now, and then adds it (gathered from
    // parts). Under the lock.
    bool fits(std::size_t n) const noexcept;
    void add(const iovec *parts, std::size_t count) noexcept;

    // The oldest record as at most two pieces (parts[2]); how many. Under the
    // lock, with held != 0.
    std::size_t oldest(iovec parts[2]) const noexcept;
    void drop_oldest() noexcept;

    // Empty (a forked child's, whose parent sends them), the lock made anew.
    void forget_in_child() noexcept;
    // Empty, and the memory given back: the final release, with no sender left.
    void release() noexcept;

private:
    void put(const void *p, std::size_t n) noexcept;

    std::atomic<char *> ring_{nullptr};
    std::size_t start_ = 0;  // where the oldest record begins
    std::size_t used_ = 0;   // bytes held, lengths included
};

}  // namespace kestav
