// Reads the configuration file and rebuilds the module table from it.
#include "config_loader.h"

#include "module_table.h"
#include "routing.h"
#include "state.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestav {

namespace {

constexpr std::size_t key_size = 64;

// strerror's text without its shared buffer (GNU strerror_r), for the perror format.
struct error_text {
    char buf[128];
    const char *text;
    explicit error_text(int err) noexcept : text(strerror_r(err, buf, sizeof buf)) {}
};

// Reads what fgets would read into a buffer of line_buffer_size bytes, but
// also returns the length, so that NUL bytes cannot hide a newline. A read
// error leaves its errno in *error.
std::size_t read_piece(std::FILE *in, char *buf, int *error) noexcept {
    std::size_t n = 0;
    while (n < line_buffer_size - 1) {
        const int c = getc_unlocked(in);
        if (c == EOF) {
            if (std::ferror(in)) *error = errno;
            break;
        }
        buf[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    // Like fgets: a read error yields nothing, not the piece it cut short.
    if (std::ferror(in)) n = 0;
    buf[n] = '\0';
    return n;
}

// Splits settings at ':' in place, exactly as the file format defines: the
// first setting keeps any leading colons, later ones start after a run of
// colons, and trailing colons end the text.
template <typename Apply>
void for_each_setting(char *text, Apply apply) noexcept {
    char *start = text;
    char *end = text;
    while (*end == ':') ++end;
    for (;;) {
        while (*end != '\0' && *end != ':') ++end;
        char *next = end;
        if (*end == ':') {
            *end = '\0';
            next = end + 1;
        }
        if (!apply(start)) return;
        while (*next == ':') ++next;
        if (*next == '\0') return;
        start = end = next;
    }
}

bool trusted_owner(uid_t uid) noexcept { return uid == ::geteuid() || uid == 0; }

enum class link_walk { trusted, foreign_link, failed };

// Follows the symbolic links from path to the file they lead to, as open
// does for the last component, and stops at the first link owned by neither
// the effective user nor root: /tmp is writable by everyone, and a planted
// link would choose the file. On success `last` is the status of that file;
// on failure errno says why, as open would.
link_walk walk_links(const char *path, struct stat &last) noexcept {
    constexpr int max_links = 40;  // the kernel's limit
    char at[PATH_MAX];
    char target[PATH_MAX];
    if (std::strlen(path) >= sizeof at) {
        errno = ENAMETOOLONG;
        return link_walk::failed;
    }
    std::strcpy(at, path);
    for (int links = 0;; ++links) {
        // The link itself, held open: its owner and its target are read from
        // the same inode, whatever is renamed over the path meanwhile.
        const int fd = ::open(at, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return link_walk::failed;
        ssize_t n = 0;
        link_walk verdict = link_walk::trusted;
        if (::fstat(fd, &last) != 0) {
            verdict = link_walk::failed;
        } else if (S_ISLNK(last.st_mode)) {
            if (!trusted_owner(last.st_uid)) {
                verdict = link_walk::foreign_link;
            } else if (links == max_links) {
                errno = ELOOP;
                verdict = link_walk::failed;
            } else if ((n = ::readlinkat(fd, "", target, sizeof target)) < 0) {
                verdict = link_walk::failed;
            }
        }
        const int err = errno;
        ::close(fd);
        errno = err;
        if (verdict != link_walk::trusted || !S_ISLNK(last.st_mode)) return verdict;
        if (static_cast<std::size_t>(n) == sizeof target) {
            errno = ENAMETOOLONG;
            return link_walk::failed;
        }
        target[n] = '\0';
        // A relative target is resolved against the directory of its link.
        const char *slash = std::strrchr(at, '/');
        const std::size_t dir_len = target[0] == '/' || slash == nullptr
                                        ? 0
                                        : static_cast<std::size_t>(slash - at) + 1;
        if (dir_len + static_cast<std::size_t>(n) >= sizeof at) {
            errno = ENAMETOOLONG;
            return link_walk::failed;
        }
        std::memcpy(at + dir_len, target, static_cast<std::size_t>(n) + 1);
    }
}

string_list *new_list(const char *value, load_observer &obs) noexcept {
    auto *list = static_cast<string_list *>(std::calloc(1, sizeof(string_list)));
    if (list == nullptr) return nullptr;
    parse_strings_to(list, value, obs);
    return list;
}

}  // namespace

void load_observer::line_read(int, int, const char *) noexcept {}
void load_observer::comment() noexcept {}
void load_observer::module_row(int) noexcept {}
void load_observer::setting_applied(const char *, const char *) noexcept {}
void load_observer::malformed(const char *) noexcept {}
void load_observer::failed(failure) noexcept {}
void load_observer::limit_reached() noexcept {}

load_observer &stderr_observer() noexcept {
    // The base class already writes diagnostics to stderr and ignores the rest.
    struct to_stderr final : load_observer {};
    static to_stderr obs;
    return obs;
}

std::int32_t parse_setting(module_entry &entry, char *setting, load_observer &obs) noexcept {
    const char *eq = std::strchr(setting, '=');
    if (eq == nullptr || static_cast<std::size_t>(eq - setting) >= key_size) {
        release_entry(entry);
        obs.malformed(setting);
        return -1;
    }
    char key[key_size] = {};
    std::memcpy(key, setting, static_cast<std::size_t>(eq - setting));
    const char *value = eq + 1;

    if (std::strcmp(key, "outputto") == 0) {
        char *copy = strdup(value);
        if (copy == nullptr) return -2;
        std::free(entry.outputto);
        entry.outputto = copy;
    } else if (std::strcmp(key, "level") == 0) {
        entry.level = level_from_name(value);
    } else if (std::strcmp(key, "modules") == 0 || std::strcmp(key, "files") == 0) {
        string_list *list = new_list(value, obs);
        if (list == nullptr) return -2;
        string_list *&slot = key[0] == 'm' ? entry.modules : entry.files;
        std::free(slot);
        slot = list;
    } else {
        char msg[key_size + 40];
        std::snprintf(msg, sizeof msg, "\nunexpected setting: %s, ignoring!", key);
        obs.diagnostic(msg);
        return 0;
    }
    obs.setting_applied(key, value);
    return 0;
}

load_result load_stream(std::FILE *in, module_entry *rows, load_observer &obs) noexcept {
    using failure = load_observer::failure;
    for (int i = 0; i < KESTAV_MAX_MODULES; ++i) release_entry(rows[i]);
    std::memset(rows, 0, sizeof(module_entry) * KESTAV_MAX_MODULES);

    char line[line_buffer_size];
    int row = 0;
    int line_no = 0;
    int piece = 0;
    bool line_ended = true;
    int read_error = 0;
    const auto fail = [&](failure why, int error = 0) {
        obs.failed(why);
        return load_result{false, row, why, line_no, error, failure_words(why, line)};
    };

    for (;;) {
        if (std::ferror(in)) {
            // The line the read was in: the next one, unless a piece of it was read.
            return load_result{true, row, failure::none, line_ended ? line_no + 1 : line_no,
                               read_error};
        }
        if (std::feof(in)) break;
        if (row == KESTAV_MAX_MODULES) {
            const int c = getc_unlocked(in);
            if (c != EOF) {
                ungetc(c, in);
                obs.limit_reached();
            }
            break;
        }
        std::size_t len = read_piece(in, line, &read_error);
        if (len == 0) continue;
        if (line_ended) {
            ++line_no;
            piece = 0;
        }
        ++piece;
        line_ended = line[len - 1] == '\n';
        if (line_ended) line[--len] = '\0';
        obs.line_read(line_no, piece, line);

        if (line[0] == ';' || line[0] == '#') {
            obs.comment();
            continue;
        }
        char *eq = std::strchr(line, '=');
        if (eq == nullptr) return fail(failure::no_equals);
        if (std::isspace(static_cast<unsigned char>(eq[1])))
            return fail(failure::space_after_equals);
        const auto name_len = static_cast<std::size_t>(eq - line);
        if (name_len > KESTAV_NAME_SIZE - 1) return fail(failure::name_too_long);

        module_entry &entry = rows[row];
        std::memcpy(entry.name, line, name_len);
        obs.module_row(row);

        char *settings = strdup(eq + 1);
        if (settings == nullptr) return fail(failure::no_memory, errno);
        bool out_of_memory = false;
        for_each_setting(settings, [&](char *setting) {
            out_of_memory = parse_setting(entry, setting, obs) == -2;
            return !out_of_memory;
        });
        std::free(settings);
        if (out_of_memory) return fail(failure::no_memory, ENOMEM);
        ++row;
    }
    return load_result{true, row, failure::none};
}

const char *failure_words(load_observer::failure why, const char *line) noexcept {
    using failure = load_observer::failure;
    switch (why) {
    case failure::no_equals: return line[0] == '\0' ? "empty line" : "no '='";
    case failure::space_after_equals: return "white space after '='";
    case failure::name_too_long: return "module name longer than 127 characters";
    case failure::no_memory: return "out of memory";
    case failure::none: break;
    }
    return "";
}

bool load_end_diagnostic(const char *path, const load_result &r, char *buf,
                         std::size_t size) noexcept {
    if (r.ok && r.error != 0) {
        // The perror format: the rows before the line stay in use.
        std::snprintf(buf, size, "\nload_config*** %s line %d, using the lines before it: %s\n",
                      path, r.line_no, error_text(r.error).text);
    } else if (!r.ok && r.error != 0) {
        std::snprintf(buf, size,
                      "\nload_config*** %s line %d, logging is off until the file loads: %s\n",
                      path, r.line_no, error_text(r.error).text);
    } else if (!r.ok) {
        std::snprintf(buf, size,
                      "\nload_config*** %s line %d: %s; logging is off until the file loads\n",
                      path, r.line_no, r.reason);
    } else {
        return false;
    }
    return true;
}

std::FILE *open_config(const char *path, const char **refusal) noexcept {
    *refusal = nullptr;
    // A legitimate replacement (an atomic rename) between the walk and the
    // open is judged again; only a file that keeps changing is refused.
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat judged;
        if (const link_walk w = walk_links(path, judged); w != link_walk::trusted) {
            if (w == link_walk::foreign_link) *refusal = refusal_foreign_link;
            return nullptr;
        }
        // O_NONBLOCK: opening a FIFO must not wait for a writer.
        const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            *refusal = "cannot be examined";
        } else if (st.st_dev != judged.st_dev || st.st_ino != judged.st_ino) {
            ::close(fd);
            continue;  // not the file the links led to a moment ago
        } else if (!S_ISREG(st.st_mode)) {
            *refusal = "is not a regular file";
        } else if (!trusted_owner(st.st_uid)) {
            *refusal = "is owned by another user";
        } else if (st.st_mode & S_IWOTH) {
            *refusal = "is writable by others";
        }
        if (*refusal == nullptr) {
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            if (std::FILE *in = ::fdopen(fd, "r")) return in;
        }
        ::close(fd);
        return nullptr;
    }
    *refusal = "changed while it was examined";
    return nullptr;
}

namespace {

// The index of no row: what the logging call sees while logging is off.
constexpr module_index no_rows{};

// Logging off, under the table's write lock.
void switch_off() noexcept {
    g_state.config_invalid = 1;
    g_published.publish(no_rows);
}

}  // namespace

void load_config() noexcept {
    const char *refusal = nullptr;
    std::FILE *in = open_config(config_path, &refusal);
    if (in == nullptr) {
        const int error = errno;
        if (refusal != nullptr) {
            std::fprintf(stderr, "\nload_config*** %s %s, ignoring it\n", config_path, refusal);
        } else if (error != ENOENT) {
            // No file is normal; one that cannot be read is not.
            std::fprintf(stderr, "\nload_config*** %s: %s\n", config_path, error_text(error).text);
        }
        const table_write_guard swapping;
        switch_off();
        return;
    }
    // Built aside, so that calls in other threads go on with the table in use
    // until the new one is complete.
    module_entry fresh[KESTAV_MAX_MODULES] = {};
    const load_result r = load_stream(in, fresh, stderr_observer());
    std::fclose(in);
    char diagnostic[320];
    if (load_end_diagnostic(config_path, r, diagnostic, sizeof diagnostic)) {
        std::fputs(diagnostic, stderr);
    }
    static module_index index;  // writers only; too large for every thread's stack
    build_index(index, fresh, r.ok ? r.module_count : 0);
    {
        const table_write_guard swapping;
        // A failed load still leaves the rows it read in the table, unused.
        std::swap_ranges(fresh, fresh + KESTAV_MAX_MODULES, g_allmodules);
        if (r.ok) {
            g_state.module_count = r.module_count;
            g_state.config_invalid = 0;
            g_published.publish(index);
        } else {
            switch_off();
        }
    }
    // The previous rows, which no call can be reading any more.
    for (module_entry &entry : fresh) release_entry(entry);
}

void release_table() noexcept {
    const table_write_guard swapping;
    switch_off();
    // All rows: a load that failed part-way has rebuilt rows past module_count.
    for (module_entry &entry : g_allmodules) release_entry(entry);
}

}  // namespace kestav
