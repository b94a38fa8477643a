// The process's ids, read once and again at each load.
#include "trust/process_ids.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/auxv.h>
#include <unistd.h>

namespace kestav {

namespace {

// Each a word of its own: a load may read them again while calls read them.
std::atomic<bool> g_read{false};
std::atomic<bool> g_secure{false};
std::atomic<uid_t> g_euid{0};
std::atomic<gid_t> g_egid{0};

// The executable's name, filled once by the first load; g_named then says so.
char g_executable[256];
std::atomic<bool> g_named{false};

// Under the writers' lock, as loads are: its buffer is static (rule 9 in
// state.h), not on a logging thread's stack.
void name_executable() noexcept {
    static char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return;
    path[n] = '\0';
    const char *slash = std::strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    const std::size_t len = std::min(std::strlen(name), sizeof g_executable - 1);
    std::memcpy(g_executable, name, len);
    g_executable[len] = '\0';
    g_named.store(true, std::memory_order_release);
}

void read_ids() noexcept {
    g_secure.store(::getauxval(AT_SECURE) != 0, std::memory_order_relaxed);
    g_euid.store(::geteuid(), std::memory_order_relaxed);
    g_egid.store(::getegid(), std::memory_order_relaxed);
    g_read.store(true, std::memory_order_release);
}

}  // namespace

const char *program_name() noexcept {
    if (!g_secure.load(std::memory_order_relaxed)) return program_invocation_short_name;
    return g_named.load(std::memory_order_acquire) ? g_executable : "(privileged)";
}

void read_process_ids() noexcept {
    if (!g_named.load(std::memory_order_relaxed) && ::getauxval(AT_SECURE) != 0) name_executable();
    read_ids();
}

process_ids current_ids() noexcept {
    if (!g_read.load(std::memory_order_acquire)) read_ids();
    return {g_secure.load(std::memory_order_relaxed), g_euid.load(std::memory_order_relaxed),
            g_egid.load(std::memory_order_relaxed)};
}

}  // namespace kestav
