// Reads the configuration file and rebuilds the module table from it.
#include "config_loader.h"

#include "module_table.h"
#include "routing.h"
#include "state.h"

#include <cctype>
#include <cerrno>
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
        if (std::isspace(static_cast<unsigned char>(eq[1]))) return fail(failure::space_after_equals);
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
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        *refusal = "cannot be examined";
    } else if (!S_ISREG(st.st_mode)) {
        *refusal = "is not a regular file";
    } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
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

void load_config() noexcept {
    g_state.config_invalid = 1;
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
        return;
    }
    const load_result r = load_stream(in, g_allmodules, stderr_observer());
    std::fclose(in);
    char diagnostic[320];
    if (load_end_diagnostic(config_path, r, diagnostic, sizeof diagnostic)) {
        std::fputs(diagnostic, stderr);
    }
    if (!r.ok) return;
    g_state.module_count = r.module_count;
    build_index(g_index, g_allmodules, r.module_count);
    g_state.config_invalid = 0;
}

}  // namespace kestav
