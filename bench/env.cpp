/*
 * Gives the process sole use of the fixed configuration path and cleans up after it.
 * claim_environment() waits for a lock, moves an existing configuration aside, makes two scratch
 * directories and registers restore() for normal exit and for three signals. The path functions
 * then record each file and directory they hand out in lists that restore() walks, so they may be
 * called only after the claim. write_config() and divert_stdout() do not use those lists.
 */
#include "env.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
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
char g_dir[PATH_MAX];   // beside the program: nothing above it is open to others
char g_shared_dir[64];  // in /tmp
bool g_had_config;
bool g_claimed;
std::vector<std::string> *g_files;
std::vector<std::string> *g_dirs;  // made by file_below, removed last first

// Clearing the flag first makes a second call do nothing. Files go before directories, since rmdir
// removes only empty ones, and the listed directories go in reverse order, so "/a/b" is removed
// before "/a".
void restore() noexcept {
    if (!g_claimed) return;
    g_claimed = false;
    ::unlink(config_path);
    if (g_had_config) ::rename(g_backup, config_path);
    if (g_files != nullptr) {
        for (const std::string &f : *g_files) ::unlink(f.c_str());
    }
    if (g_dirs != nullptr) {
        for (auto d = g_dirs->rbegin(); d != g_dirs->rend(); ++d) ::rmdir(d->c_str());
    }
    if (g_dir[0] != '\0') ::rmdir(g_dir);
    if (g_shared_dir[0] != '\0') ::rmdir(g_shared_dir);
}

// _exit skips the atexit handlers and the flushing of streams, so restore() is called directly.
// The status follows the shell's convention: SIGINT, signal 2, gives 130.
void on_fatal_signal(int sig) {
    restore();
    ::_exit(128 + sig);
}

}  // namespace

void claim_environment() {
    // flock waits here while another process holds the lock, so two runs take turns.
    const int lock = ::open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        std::perror(lock_path);
        std::exit(1);
    }
    // The descriptor stays open, holding the lock, until the process ends.
    std::snprintf(g_backup, sizeof g_backup, "%s.saved.%d", config_path,
                  static_cast<int>(::getpid()));
    // False when there was no configuration to move; restore() then only deletes the one written
    // by this run.
    g_had_config = ::rename(config_path, g_backup) == 0;
    // readlink adds no terminating zero, hence the next line. The 32 bytes held back leave room
    // for the directory name, which needs 21 with its zero.
    const ssize_t n = ::readlink("/proc/self/exe", g_dir, sizeof g_dir - 32);
    if (n > 0) g_dir[n] = '\0';
    char *slash = n > 0 ? std::strrchr(g_dir, '/') : nullptr;
    if (slash == nullptr) {
        std::perror("/proc/self/exe");
        std::exit(1);
    }
    // Replaces the program's own name, leaving a template beside it; mkdtemp fills in the X
    // characters in place.
    std::strcpy(slash, "/kestav-bench-XXXXXX");
    std::snprintf(g_shared_dir, sizeof g_shared_dir, "/tmp/kestav-bench-XXXXXX");
    for (char *dir : {g_dir, g_shared_dir}) {
        // mkdtemp creates the directory with mode 0700, and chmod opens it to 0755 for reading by
        // others.
        if (::mkdtemp(dir) == nullptr || ::chmod(dir, 0755) != 0) {
            std::perror(dir);
            std::exit(1);
        }
    }
    // Allocated and never deleted, so that the lists still exist when restore() runs during exit.
    g_files = new std::vector<std::string>;
    g_files->reserve(32);
    g_dirs = new std::vector<std::string>;
    g_dirs->reserve(16);
    g_claimed = true;
    std::atexit(restore);
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

void write_config(const std::string &text) {
    // The temporary file is in the same directory as the target, because rename replaces a file
    // atomically only within one file system.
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
    // Prepare functions ask for the same names again and again; each path is listed once.
    bool known = false;
    for (const std::string &f : *g_files) known = known || f == path;
    if (!known) g_files->push_back(path);
    return path;
}

}  // namespace

std::string scratch_file(const char *name) {
    return removed_at_exit(std::string(g_dir) + "/" + name);
}

std::string below_shared_file(const char *name) {
    return removed_at_exit(std::string(g_shared_dir) + "/" + name);
}

std::string shared_file(const char *name) {
    return removed_at_exit("/tmp/kestav-bench-" + std::to_string(::getpid()) + "-" + name);
}

namespace {

void make_directory(const std::string &path) {
    if (::mkdir(path.c_str(), 0755) == 0) {
        // Only a directory made here is listed, so one that already existed is used but not
        // removed.
        g_dirs->push_back(path);
        ::chmod(path.c_str(), 0755);
    } else if (errno != EEXIST) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

}  // namespace

// For base "/tmp" and name "b/app.log" it makes /tmp/kestav-bench-PID, then its subdirectory b,
// and returns the path of app.log in there. Any other base is used as it is and must already
// exist.
std::string file_below(const std::string &base, const char *name) {
    std::string path = base;
    if (base == "/tmp" || base == "/var/tmp") {
        path.append("/kestav-bench-").append(std::to_string(::getpid()));
        make_directory(path);
    }
    for (const char *slash; (slash = std::strchr(name, '/')) != nullptr; name = slash + 1) {
        path.append("/").append(name, static_cast<std::size_t>(slash - name));
        make_directory(path);
    }
    return removed_at_exit(path.append("/").append(name));
}

int divert_stdout() {
    // Text still in the buffer has to leave before descriptor 1 changes, or it would end up in
    // /dev/null.
    std::fflush(stdout);
    // The copy gets number 3 or higher, clear of the standard descriptors, and is closed on exec.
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
