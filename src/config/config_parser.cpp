// Reads configuration lines from a stream into module rows.
#include "config/config_parser.h"

#include "config/line_pieces.h"
#include "core/errno_kept.h"
#include "core/error_text.h"
#include "table/module_table.h"
#include "trust/path_trust.h"
#include "trust/process_ids.h"
#include "trust/refusals.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace kestav {

namespace {

using failure = load_observer::failure;

// The terminating NUL is counted, so a key of 63 bytes fits and one of 64 makes its setting
// malformed.
constexpr std::size_t key_size = 64;

// Splits settings at ':' in place, exactly as the file format defines: the
// first setting keeps any leading colons, later ones start after a run of
// colons, and trailing colons end the text.
template <typename Apply>
void for_each_setting(char *text, Apply apply) noexcept {
    char *start = text;
    // For "::a=1::b=2:" the calls are apply("::a=1") and apply("b=2"). Empty text still gets one
    // call, with "", so a module line "net=" reaches parse_setting once with nothing in it.
    char *end = text;
    while (*end == ':') ++end;
    for (;;) {
        while (*end != '\0' && *end != ':') ++end;
        // At the end of the text next stays on the NUL, so the test after apply ends the loop
        // instead of stepping past the terminator.
        char *next = end;
        if (*end == ':') {
            *end = '\0';
            next = end + 1;
        }
        // A false return stops the split at once; the settings after it are left unread.
        if (!apply(start)) return;
        while (*next == ':') ++next;
        if (*next == '\0') return;
        start = end = next;
    }
}

// Where a load diagnostic points: the file and its physical line.
struct place {
    const char *path;
    int line_no;
};

// The subjects of the warnings are cut, so that each diagnostic stays one line.
constexpr int subject_max = 200;

// A warning's subject, the configuration's own text: a privileged program's
// invoker, who reads its stderr, is not to read root's configuration, so
// the warning names only the line and the reason then.
const char *shown(const char *subject) noexcept {
    return current_ids().secure ? "(not shown)" : subject;
}

// Looks at a finished list, so it is called once the row's settings are all read: a later modules=
// or files= replaces an earlier list, which then needs no warning.
void warn_of_spaced_items(const place &at, const char *key, const string_list *list,
                          load_observer &obs) noexcept {
    if (list == nullptr) return;
    for (int i = 0; i < used_slots(*list); ++i) {
        const char *item = list->items[i];
        const std::size_t n = std::strlen(item);
        // An empty item is skipped before item[n - 1] could index below zero. The casts keep bytes
        // above 127 within what isspace accepts.
        if (n == 0 || (!std::isspace(static_cast<unsigned char>(item[0])) &&
                       !std::isspace(static_cast<unsigned char>(item[n - 1])))) {
            continue;
        }
        char msg[2 * subject_max + 256];
        std::snprintf(msg, sizeof msg, "\nload_config*** %s line %d: %s item \"%.*s\": %s\n",
                      at.path, at.line_no, key, subject_max, shown(item),
                      warning_words(load_warning::spaced_item));
        obs.diagnostic(msg);
        return;  // once per list
    }
}

// A file destination that cannot be where the program will look for it.
void warn_of_destination(const place &at, const module_entry &entry, const row_facts &facts,
                         load_observer &obs) noexcept {
    // Relies on the flags that settle has put in facts, so it must run after it.
    if (entry.outputto == nullptr || (facts.flags & row_facts::creates_file) == 0) return;
    const char *path = entry.outputto;
    char msg[3 * subject_max + 256];
    if (path[0] == '\0') return;  // opens nothing, wherever the program is
    if (path[0] != '/') {
        std::snprintf(msg, sizeof msg, "\nload_config*** %s line %d: outputto=%.*s: %s\n", at.path,
                      at.line_no, subject_max, shown(path),
                      warning_words(load_warning::relative_destination));
        obs.diagnostic(msg);
        return;
    }
    const char *slash = std::strrchr(path, '/');
    // The path begins with '/', so slash is never null here. For "/a.log" it is the first byte,
    // and the directory would come out as an empty string.
    if (slash == path) return;  // in the root directory
    // Large enough without a check: the destination was cut from one piece of a line, which holds
    // at most line_buffer_size - 1 bytes. For "/var/log/a.log" dir_len is 8 and dir becomes
    // "/var/log".
    char dir[line_buffer_size];
    const auto dir_len = static_cast<std::size_t>(slash - path);
    std::memcpy(dir, path, dir_len);
    dir[dir_len] = '\0';
    struct stat st;
    bool missing;
    {
        const errno_kept kept;
        // Only these two errors prove that the directory is absent. Any other failure, such as
        // EACCES, leaves missing false, and the path goes on to judge_path.
        missing = ::stat(dir, &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
    }
    if (!missing) {
        // Anyone may rename what such a directory holds: refused at every open.
        refusal found = refusal::none;
        judge_path(path, &found);
        // Other refusals pass without a word here; this one alone is reported at load time.
        if (found != refusal::renamable_directory) return;
        std::snprintf(msg, sizeof msg,
                      "\nload_config*** %s line %d: outputto=%.*s: %s: every message is dropped\n",
                      at.path, at.line_no, subject_max, shown(path), refusal_of(found).words);
        obs.diagnostic(msg);
        return;
    }
    std::snprintf(msg, sizeof msg,
                  "\nload_config*** %s line %d: outputto=%.*s: directory %.*s %s\n", at.path,
                  at.line_no, subject_max, shown(path), subject_max, shown(dir),
                  warning_words(load_warning::missing_directory));
    obs.diagnostic(msg);
}

// A module line into `entry`: the name before the first '=', then each
// setting in order, then what the row loses without a word. *error is the
// errno of an allocation failure.
failure parse_module_line(const char *line, const place &at, module_entry &entry, row_facts &facts,
                          int row, row_settler settle, load_observer &obs, int *error) noexcept {
    // Later '=' signs belong to the settings: "net=level=INFO" gives the name "net" and the
    // settings "level=INFO".
    const char *eq = std::strchr(line, '=');
    if (eq == nullptr) return failure::no_equals;
    if (std::isspace(static_cast<unsigned char>(eq[1]))) return failure::space_after_equals;
    const auto name_len = static_cast<std::size_t>(eq - line);
    // The longest name allowed leaves the last byte of entry.name for its NUL.
    if (name_len > KESTAV_NAME_SIZE - 1) return failure::name_too_long;

    // No terminator is written: load_from has zeroed the row, and the byte after the name is
    // already NUL.
    std::memcpy(entry.name, line, name_len);
    facts.line_no = at.line_no;
    // Reported before the settings are parsed, so an observer can hear of a row whose load then
    // fails for want of memory.
    obs.module_row(row);

    // A copy, because for_each_setting writes NULs into its text, while load_from still needs the
    // line whole for failure_words.
    char *settings = strdup(eq + 1);
    if (settings == nullptr) {
        *error = errno;
        return failure::no_memory;
    }
    bool out_of_memory = false;
    // The level value that counts: the last one given, still in `settings`.
    const char *level_value = nullptr;
    for_each_setting(settings, [&](char *setting) {
        if (std::strncmp(setting, "level=", 6) == 0) level_value = setting + 6;
        // Only a lack of memory stops the row. A malformed setting drops the destination and lists
        // gathered so far, and the settings after it still apply.
        out_of_memory = parse_setting(entry, facts, setting, obs) == setting_outcome::out_of_memory;
        return !out_of_memory;
    });
    // Judged after the last setting, since a later level replaces an earlier one:
    // "level=WARN:level=INFO" says nothing, while the reverse order warns about WARN.
    if (!out_of_memory && level_value != nullptr && facts.threshold == 0) {
        char msg[subject_max + 256];
        std::snprintf(msg, sizeof msg, "\nload_config*** %s line %d: level=%.*s: %s\n", at.path,
                      at.line_no, subject_max, shown(level_value),
                      warning_words(load_warning::level_not_a_name));
        obs.diagnostic(msg);
    }
    // Not before the warning above, as level_value points into this copy.
    std::free(settings);
    if (out_of_memory) {
        *error = ENOMEM;
        // What was applied before the failure stays in entry, which remains the caller's to
        // release.
        return failure::no_memory;
    }
    warn_of_spaced_items(at, "modules", entry.modules, obs);
    warn_of_spaced_items(at, "files", entry.files, obs);
    // Needs the final destination, and must come before warn_of_destination, which reads the flags
    // it sets.
    settle(entry, facts);
    warn_of_destination(at, entry, facts, obs);
    return failure::none;
}

// Returns one zeroed block, filled from value, that parse_setting hands to the row and later
// releases with a single free; nullptr when there is no memory.
string_list *new_list(const char *value, load_observer &obs) noexcept {
    auto *list = static_cast<string_list *>(std::calloc(1, sizeof(string_list)));
    if (list == nullptr) return nullptr;
    parse_strings_to(list, value, obs);
    return list;
}

}  // namespace

// These empty defaults let an observer override only the events it cares about.
void load_observer::line_read(int, int, const char *, std::size_t) noexcept {}
void load_observer::comment() noexcept {}
void load_observer::module_row(int) noexcept {}
void load_observer::setting_applied(const char *, const char *) noexcept {}
void load_observer::malformed(const char *) noexcept {}
void load_observer::failed(failure) noexcept {}
void load_observer::limit_reached() noexcept {}

load_observer &stderr_observer() noexcept {
    // The base class already writes diagnostics to stderr and ignores the rest.
    struct to_stderr final : load_observer {};
    // Built on the first call and shared by every caller; it holds no state of its own.
    static to_stderr obs;
    return obs;
}

setting_outcome parse_setting(module_entry &entry, row_facts &facts, char *setting,
                              load_observer &obs) noexcept {
    const char *eq = std::strchr(setting, '=');
    // An empty setting has no '=' and is malformed too.
    if (eq == nullptr || static_cast<std::size_t>(eq - setting) >= key_size) {
        release_entry(entry);
        obs.malformed(setting);
        return setting_outcome::malformed;
    }
    // Zero-filled, so the key is terminated whatever its length; the check above leaves at least
    // one NUL.
    char key[key_size] = {};
    std::memcpy(key, setting, static_cast<std::size_t>(eq - setting));
    const char *value = eq + 1;

    if (std::strcmp(key, "outputto") == 0) {
        // Copied before the old value is freed, so a failed allocation leaves the earlier
        // destination in place.
        char *copy = strdup(value);
        if (copy == nullptr) return setting_outcome::out_of_memory;
        std::free(entry.outputto);
        entry.outputto = copy;
    } else if (std::strcmp(key, "level") == 0) {
        facts.threshold = level_from_name(value);
        entry.level = facts.threshold;  // the interface shows it
    } else if (std::strcmp(key, "modules") == 0 || std::strcmp(key, "files") == 0) {
        string_list *list = new_list(value, obs);
        if (list == nullptr) return setting_outcome::out_of_memory;
        // Only "modules" and "files" reach this line, so the first letter is enough to choose the
        // slot. Another list key would need a fuller test.
        string_list *&slot = key[0] == 'm' ? entry.modules : entry.files;
        std::free(slot);
        slot = list;
    } else {
        // The fixed words take 32 bytes, the key at most 63 and the NUL one: 96 of the 104 here.
        char msg[key_size + 40];
        std::snprintf(msg, sizeof msg, "\nunexpected setting: %s, ignoring!", shown(key));
        obs.diagnostic(msg);
        // Leaves before setting_applied, which is told of recognised keys only.
        return setting_outcome::done;
    }
    obs.setting_applied(key, value);
    return setting_outcome::done;
}

namespace {

template <typename Bytes>
load_result load_from(Bytes &in, const char *path, module_entry *rows, row_facts *facts,
                      row_settler settle, load_observer &obs) noexcept {
    // The rows must be valid or all zero on entry, because whatever they own is released here.
    for (int i = 0; i < KESTAV_MAX_MODULES; ++i) {
        release_entry(rows[i]);
        facts[i] = row_facts{};
    }
    // After the releases, which need the old pointers. parse_module_line counts on the zeroed
    // names.
    std::memset(rows, 0, sizeof(module_entry) * KESTAV_MAX_MODULES);

    piece_reader<Bytes> reader(in);
    int row = 0;
    for (;;) {
        // Tested before the end of input. A read error still gives ok = true, with the errno
        // beside it, so the row count covers the rows completed before it.
        if (in.failed()) {
            return load_result{true, row, failure::none, reader.line_of_read_error(),
                               reader.read_error};
        }
        if (in.ended()) break;
        // Tested before reading, so whatever follows the last row counts as never read, even a
        // comment.
        if (row == KESTAV_MAX_MODULES) {
            if (more_data(in)) {
                obs.limit_reached();
                char msg[320];
                std::snprintf(msg, sizeof msg, "\nload_config*** %s line %d onwards: %s\n", path,
                              reader.line_of_read_error(), warning_words(load_warning::never_read));
                obs.diagnostic(msg);
            }
            break;
        }
        const char *line = reader.next();
        // Nothing was read: the top of the loop finds out whether that was the end or an error.
        if (line == nullptr) continue;
        // A line too long for the buffer arrives as several pieces, and each is handled below as a
        // line of its own under the same number.
        obs.line_read(reader.line_no, reader.piece, line, reader.size);
        if (line[0] == ';' || line[0] == '#') {
            obs.comment();
            continue;
        }
        int error = 0;
        const failure why = parse_module_line(line, place{path, reader.line_no}, rows[row],
                                              facts[row], row, settle, obs, &error);
        if (why != failure::none) {
            obs.failed(why);
            // row was not advanced, so module_count leaves out the failed row, though rows[row]
            // may be partly filled. The reason is a string literal and outlives the reader's
            // buffer.
            return load_result{false, row, why, reader.line_no, error, failure_words(why, line)};
        }
        ++row;
    }
    return load_result{true, row, failure::none};
}

}  // namespace

load_result load_stream(std::FILE *in, const char *path, module_entry *rows, row_facts *facts,
                        row_settler settle, load_observer &obs) noexcept {
    stream_bytes bytes(in);
    return load_from(bytes, path, rows, facts, settle, obs);
}

load_result load_descriptor(int fd, char *block, std::size_t block_size, const char *path,
                            module_entry *rows, row_facts *facts, row_settler settle,
                            load_observer &obs) noexcept {
    // Keeps only a pointer to block, which must stay valid and otherwise unused until the load
    // returns.
    descriptor_bytes bytes(fd, block, block_size);
    return load_from(bytes, path, rows, facts, settle, obs);
}

const char *warning_words(load_warning w) noexcept {
    switch (w) {
    // The 20 is written out and has to follow KESTAV_MAX_MODULES.
    case load_warning::never_read: return "never read (20 module rows are already loaded)";
    case load_warning::level_not_a_name:
        return "level value is not DEBUG, INFO, ERROR or CRIT (case matters): no threshold";
    case load_warning::spaced_item:
        return "begins or ends with white space: it matches only a name that does too";
    case load_warning::relative_destination:
        return "relative path: the file is looked for from the working directory of the moment "
               "(under systemd, /)";
    case load_warning::missing_directory: return "does not exist: every message is dropped";
    }
    return "";
}

const char *failure_words(failure why, const char *line) noexcept {
    switch (why) {
    // A blank line is not skipped: it has no '=' and fails the load, so it gets words of its own.
    case failure::no_equals: return line[0] == '\0' ? "empty line" : "no '='";
    case failure::space_after_equals: return "white space after '='";
    // The 127 stands for KESTAV_NAME_SIZE - 1 and must change with it.
    case failure::name_too_long: return "module name longer than 127 characters";
    case failure::no_memory: return "out of memory";
    case failure::none: break;
    }
    return "";
}

bool load_end_diagnostic(const char *path, const load_result &r, char *buf,
                         std::size_t size) noexcept {
    // error is tested before reason: a read error has ok set and no reason, and a failed
    // allocation is described by its errno. Only a badly formed line falls through to r.reason.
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

}  // namespace kestav
