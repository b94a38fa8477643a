// A destination's backlog of records: a ring of bytes, reserved once.
#include "sinks/socket_backlog.h"

#include "core/errno_kept.h"

#include <cstring>
#include <sys/mman.h>

namespace kestav {

bool socket_backlog::reserve() noexcept {
    if (reserved()) return true;
    const errno_kept kept;
    // Not malloc: the host's allocator may be what holds a lock, and pages
    // are taken only as records fill them.
    void *p = ::mmap(nullptr, backlog_bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    char *expected = nullptr;
    // The loser of a race unmaps its own pages and still returns true, since a failed exchange
    // means that ring_ already holds the winner's.
    if (!ring_.compare_exchange_strong(expected, static_cast<char *>(p),
                                       std::memory_order_acq_rel)) {
        ::munmap(p, backlog_bytes);
    }
    return true;
}

bool socket_backlog::fits(std::size_t n) const noexcept {
    // The bound on n comes first, so that the sum after it cannot wrap around for a huge n. An
    // empty ring takes a record of up to 4194300 bytes.
    return reserved() && held.load(std::memory_order_relaxed) < backlog_records &&
           n <= backlog_bytes - 4 && used_ + 4 + n <= backlog_bytes;
}

void socket_backlog::put(const void *p, std::size_t n) noexcept {
    char *const ring = ring_.load(std::memory_order_relaxed);
    const std::size_t at = (start_ + used_) % backlog_bytes;
    // The copy splits at the ring's end: with at = 4194300 and n = 10, 4 bytes go there and 6 to
    // the front. Room is not checked here; callers ask fits() first.
    const std::size_t first = n < backlog_bytes - at ? n : backlog_bytes - at;
    std::memcpy(ring + at, p, first);
    std::memcpy(ring, static_cast<const char *>(p) + first, n - first);
    used_ += n;
}

void socket_backlog::add(const iovec *parts, std::size_t count) noexcept {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < count; ++i) n += static_cast<std::uint32_t>(parts[i].iov_len);
    put(&n, sizeof n);
    for (std::size_t i = 0; i < count; ++i) put(parts[i].iov_base, parts[i].iov_len);
    // A plain load and store suffice, as only the lock's holder changes the count; it is atomic
    // for the readers without the lock.
    held.store(held.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

std::size_t socket_backlog::oldest(iovec parts[2]) const noexcept {
    char *const ring = ring_.load(std::memory_order_relaxed);
    std::uint32_t n = 0;
    // Byte by byte, because the length itself may wrap around the end.
    for (std::size_t i = 0; i < sizeof n; ++i)
        reinterpret_cast<char *>(&n)[i] = ring[(start_ + i) % backlog_bytes];
    const std::size_t at = (start_ + sizeof n) % backlog_bytes;
    const std::size_t first = n < backlog_bytes - at ? n : backlog_bytes - at;
    parts[0] = {ring + at, first};
    parts[1] = {ring, n - first};
    // An empty record still gives one piece, of length 0.
    return n - first != 0 ? 2 : 1;
}

void socket_backlog::drop_oldest() noexcept {
    iovec parts[2];
    const std::size_t count = oldest(parts);
    const std::size_t n = parts[0].iov_len + (count == 2 ? parts[1].iov_len : 0);
    start_ = (start_ + 4 + n) % backlog_bytes;
    // With nothing held this would underflow, hence the need for held != 0.
    used_ -= 4 + n;
    held.store(held.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    // Starting over at the front reuses pages already touched and makes a wrap rarer.
    if (used_ == 0) start_ = 0;
}

void socket_backlog::forget_in_child() noexcept {
    // Another thread of the parent may have held the lock at the fork, and nobody in the child
    // would unlock it. The ring stays mapped for the child's own records.
    pthread_mutex_init(&lock, nullptr);
    start_ = used_ = 0;
    held.store(0, std::memory_order_relaxed);
    dropped.store(0, std::memory_order_relaxed);
    counted_at = 0;
}

void socket_backlog::release() noexcept {
    start_ = used_ = 0;
    held.store(0, std::memory_order_relaxed);
    dropped.store(0, std::memory_order_relaxed);
    counted_at = 0;
    // Leaves null behind, so that a second release unmaps nothing and a later reserve() maps a new
    // ring.
    if (char *ring = ring_.exchange(nullptr, std::memory_order_acq_rel)) {
        const errno_kept kept;
        ::munmap(ring, backlog_bytes);
    }
}

}  // namespace kestav
