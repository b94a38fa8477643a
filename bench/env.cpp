/*
 * Takes over the fixed configuration path, a set of temporary files and standard output for one
 * benchmark process. claim_environment has to run before the other file functions: it waits for
 * the lock, moves the present configuration aside and creates the directory and list that
 * scratch_file and shared_file use. Those two record each path they hand out, and restore, run at
 * exit or from a signal, removes the files and puts the configuration back.
 */
#include "env.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kb {

namespace {

constexpr const char *config_path = "/tmp/kestav.conf";
constexpr const char *lock_path = "/tmp/kestav.conf.test-lock";

// Fixed storage, so that the signal handler only touches plain arrays.
char g_backup[64];
char g_dir[64];
bool g_had_config;
bool g_claimed;
std::vector<std::string> *g_files;

void restore() noexcept {
    if (!g_claimed) return;
    // Cleared first, since a second pass would unlink the configuration just put back.
    g_claimed = false;
    ::unlink(config_path);
    if (g_had_config) ::rename(g_backup, config_path);
    if (g_files != nullptr) {
        for (const std::string &f : *g_files) ::unlink(f.c_str());
    }
    if (g_dir[0] != '\0') ::rmdir(g_dir);
}

void on_fatal_signal(int sig) {
    restore();
    ::_exit(128 + sig);
}

}  // namespace

void claim_environment() {
    const int lock = ::open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        std::perror(lock_path);
        std::exit(1);
    }
    // The descriptor stays open, holding the lock, until the process ends.
    std::snprintf(g_backup, sizeof g_backup, "%s.saved.%d", config_path,
                  static_cast<int>(::getpid()));
    // False when there was no file to move; restore then only removes the benchmark's own.
    g_had_config = ::rename(config_path, g_backup) == 0;
    std::snprintf(g_dir, sizeof g_dir, "/tmp/kestav-bench-XXXXXX");
    if (::mkdtemp(g_dir) == nullptr) {
        g_dir[0] = '\0';
        std::perror("mkdtemp");
    }
    g_files = new std::vector<std::string>;
    g_files->reserve(32);
    g_claimed = true;
    std::atexit(restore);
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

void write_config(const std::string &text) {
    // Written beside the target, so the rename stays on one filesystem and replaces it in one
    // step.
    const std::string tmp = std::string(config_path) + ".new." + std::to_string(::getpid());
    std::FILE *f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() ||
        std::fclose(f) != 0 || ::chmod(tmp.c_str(), 0644) != 0 ||
        ::rename(tmp.c_str(), config_path) != 0) {
        std::perror(config_path);
        std::exit(1);
    }
}

namespace {

// A path to remove at exit.
std::string removed_at_exit(std::string path) {
    bool known = false;
    for (const std::string &f : *g_files) known = known || f == path;
    if (!known) g_files->push_back(path);
    return path;
}

}  // namespace

std::string scratch_file(const char *name) {
    return removed_at_exit(std::string(g_dir) + "/" + name);
}

std::string shared_file(const char *name) {
    return removed_at_exit("/tmp/kestav-bench-" + std::to_string(::getpid()) + "-" + name);
}

int divert_stdout() {
    // Text still buffered belongs to the old stdout, so it is flushed before the switch.
    std::fflush(stdout);
    // The copy gets the lowest free number from 3 up, clear of the standard streams.
    const int saved = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    const int null = ::open("/dev/null", O_WRONLY);
    if (saved < 0 || null < 0 || ::dup2(null, 1) < 0) {
        std::perror("/dev/null");
        std::exit(1);
    }
    ::close(null);
    return saved;
}

}  // namespace kb
