// The kept directories (kept_directory.h).
//
// One slot per row. A slot is written by one keeper at a time (its `keeping`
// flag, only ever tried, never waited for) under a sequence count, and read
// without a lock: a reader that sees the count odd or changed walks
// instead. Lines that use a kept descriptor count themselves in g_users; a
// descriptor replaced meanwhile is retired, and closed only once g_users,
// read after the retired list was taken, is 0: no line can be using it then.
#include "trust/kept_directory.h"

#include "kestav.h"
#include "trust/status.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace kestav {

namespace {

constexpr std::int64_t rejudge_ns = 1'000'000'000;  // a full walk at least this often
constexpr int retired_max = 32;

std::int64_t now_ns() noexcept {
    timespec t;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

std::uint64_t change_time(const struct stat &st) noexcept {
    return static_cast<std::uint64_t>(st.st_ctim.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(st.st_ctim.tv_nsec);
}

// What a slot holds, as one reader sees it.
struct kept {
    int fd = -1;
    std::uint64_t dev = 0, ino = 0, ctime = 0;
    std::uint32_t generation = 0;
    std::int64_t until = 0;
};

struct slot {
    std::atomic<std::uint32_t> sequence{0};
    std::atomic<bool> keeping{false};
    std::atomic<int> fd{-1};
    std::atomic<std::uint64_t> dev{0}, ino{0}, ctime{0};
    std::atomic<std::uint32_t> generation{0};
    std::atomic<std::int64_t> until{0};
};

struct retired {
    std::atomic<int> fd{-1};
    std::atomic<std::uint64_t> dev{0}, ino{0};
};

slot g_slots[KESTAV_MAX_MODULES];
retired g_retired[retired_max];
std::atomic<int> g_users{0};
std::atomic<bool> g_closing{false};  // one closer at a time
std::atomic<std::uint32_t> g_generation{0};

bool read_slot(const slot &s, kept &k) noexcept {
    const std::uint32_t before = s.sequence.load(std::memory_order_acquire);
    if (before & 1) return false;
    // Acquire loads rather than a fence (which ThreadSanitizer cannot see):
    // the sequence's second reading cannot move before any of them. Plain
    // moves on x86 all the same.
    k.fd = s.fd.load(std::memory_order_acquire);
    k.dev = s.dev.load(std::memory_order_acquire);
    k.ino = s.ino.load(std::memory_order_acquire);
    k.ctime = s.ctime.load(std::memory_order_acquire);
    k.generation = s.generation.load(std::memory_order_acquire);
    k.until = s.until.load(std::memory_order_acquire);
    return s.sequence.load(std::memory_order_relaxed) == before;
}

// Under s.keeping.
void write_slot(slot &s, const kept &k) noexcept {
    s.sequence.fetch_add(1, std::memory_order_relaxed);
    // Release stores rather than a fence: none can move before the odd count.
    s.fd.store(k.fd, std::memory_order_release);
    s.dev.store(k.dev, std::memory_order_release);
    s.ino.store(k.ino, std::memory_order_release);
    s.ctime.store(k.ctime, std::memory_order_release);
    s.generation.store(k.generation, std::memory_order_release);
    s.until.store(k.until, std::memory_order_release);
    s.sequence.fetch_add(1, std::memory_order_release);
}

// Whether fd is still the directory recorded: the host may have closed the
// number and opened something else there.
bool still_ours(int fd, std::uint64_t dev, std::uint64_t ino) noexcept {
    struct stat st;
    return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev &&
           st.st_ino == ino;
}

// Closes the retired descriptors no line can be using any more.
void close_retired() noexcept {
    if (g_closing.exchange(true, std::memory_order_acquire)) return;
    for (retired &r : g_retired) {
        if (r.fd.load(std::memory_order_relaxed) < 0) continue;
        // Taken before g_users is read: a line counted after that reads a
        // slot that no longer holds it.
        if (g_users.load(std::memory_order_seq_cst) != 0) break;
        const int fd = r.fd.exchange(-1, std::memory_order_seq_cst);
        if (still_ours(fd, r.dev.load(std::memory_order_relaxed),
                       r.ino.load(std::memory_order_relaxed))) {
            ::close(fd);
        }
    }
    g_closing.store(false, std::memory_order_release);
}

// Only keepers retire, one per slot at a time: a place free now is still
// free for this keeper's retire unless another slot's keeper takes it, which
// leaves that one descriptor open (retire's false).
bool room_to_retire() noexcept {
    for (const retired &r : g_retired) {
        if (r.fd.load(std::memory_order_relaxed) == -1) return true;
    }
    return false;
}

// False when there was no room: the descriptor is then left open, unused.
bool retire(const kept &k) noexcept {
    if (k.fd < 0) return true;
    if (!still_ours(k.fd, k.dev, k.ino)) return true;  // not ours to close any more
    for (retired &r : g_retired) {
        int empty = -1;
        // -2 claims the place while its identity is written.
        if (!r.fd.compare_exchange_strong(empty, -2, std::memory_order_acquire)) continue;
        r.dev.store(k.dev, std::memory_order_relaxed);
        r.ino.store(k.ino, std::memory_order_relaxed);
        r.fd.store(k.fd, std::memory_order_seq_cst);
        return true;
    }
    return false;
}

struct counted_use {
    counted_use() noexcept { g_users.fetch_add(1, std::memory_order_seq_cst); }
    ~counted_use() {
        if (g_users.fetch_sub(1, std::memory_order_seq_cst) == 1) close_retired();
    }
    counted_use(const counted_use &) = delete;
    counted_use &operator=(const counted_use &) = delete;
};

// The path's last component, when a kept directory may stand for the rest.
const char *last_name(const char *path) noexcept {
    if (path[0] != '/') return nullptr;
    const char *slash = std::strrchr(path, '/');
    const char *name = slash + 1;
    if (*name == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        return nullptr;
    }
    return name;
}

}  // namespace

int open_in_kept(const char *path, const path_trust &trust, const rules &r, const last_step &step,
                 refusal *why) noexcept {
    if (trust.kept_slot == 0) return -2;
    const char *name = last_name(path);
    if (name == nullptr) return -2;
    const slot &s = g_slots[trust.kept_slot - 1];
    opened o;
    {
        const counted_use using_it;
        kept k;
        if (!read_slot(s, k) || k.fd < 0 || k.generation != trust.kept_generation ||
            now_ns() >= k.until) {
            return -2;
        }
        struct stat dir_st;
        if (!status_of(k.fd, dir_st, with_times::yes) || !S_ISDIR(dir_st.st_mode) ||
            dir_st.st_dev != k.dev || dir_st.st_ino != k.ino || dir_st.st_nlink == 0 ||
            change_time(dir_st) != k.ctime) {
            return -2;
        }
        struct stat st;
        o = open_in(k.fd, dir_st, name, r, step, st);
    }
    if (o.fd >= 0) return o.fd;
    // A link is judged and followed by the walk; EBADF, a descriptor the host
    // closed since the look, is walked around too.
    if (o.link || o.error == EBADF) return -2;
    if (o.why != refusal::none) {
        if (why != nullptr) *why = o.why;
        errno = EACCES;
    } else {
        errno = o.error;
    }
    return -1;
}

void keep_directory(const char *path, const path_trust &trust, walker &w) noexcept {
    if (trust.kept_slot == 0 || last_name(path) == nullptr) return;
    slot &s = g_slots[trust.kept_slot - 1];
    if (s.keeping.exchange(true, std::memory_order_acquire)) return;
    kept old;
    struct stat dir_st;
    // Only the keeper writes the slot: what it reads is whole.
    read_slot(s, old);
    int fd = w.take_directory(dir_st);
    // Looked at again: the walk's look came before its open, which may have
    // made the file (a change of the directory). What the directory holds
    // and who may change it are judged again at every use.
    if (fd >= 0 && !status_of(fd, dir_st, with_times::yes)) {
        ::close(fd);
        fd = -1;
    }
    // The same number: the old one was closed by the host, and is ours again.
    if (fd == old.fd) old.fd = -1;
    if (old.fd >= 0 && !room_to_retire()) {
        if (fd >= 0) ::close(fd);  // nothing new is kept until the old one can go
    } else if (fd >= 0 || old.fd >= 0) {
        // Out of the slot first, then retired: a descriptor is never in both.
        write_slot(s, fd >= 0 ? kept{fd, dir_st.st_dev, dir_st.st_ino, change_time(dir_st),
                                     trust.kept_generation, now_ns() + rejudge_ns}
                              : kept{});
        retire(old);
    }
    s.keeping.store(false, std::memory_order_release);
    if (g_users.load(std::memory_order_seq_cst) == 0) close_retired();
}

std::uint32_t next_kept_generation() noexcept {
    return g_generation.fetch_add(1, std::memory_order_relaxed) + 1;
}

void release_kept_directories() noexcept {
    for (slot &s : g_slots) {
        if (s.keeping.exchange(true, std::memory_order_acquire)) continue;
        kept old;
        read_slot(s, old);
        if (old.fd >= 0 && room_to_retire()) {
            write_slot(s, kept{});
            retire(old);
        }
        s.keeping.store(false, std::memory_order_release);
    }
    if (g_users.load(std::memory_order_seq_cst) == 0) close_retired();
}

}  // namespace kestav
