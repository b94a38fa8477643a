// kestav-check: shows what the library makes of a configuration file, line by
// line, and whether a given message would be written. It runs the library's
// own loader and decision functions on a private table, so it cannot disagree
// with the library about what the file means.
#include "config_loader.h"
#include "module_table.h"
#include "routing.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using kestav::load_observer;
using failure = load_observer::failure;

// record_unread also compares the length of the last piece with this to tell a line that was cut
// from one that ended, so it has to follow the loader's buffer size.
constexpr int piece_size = 1023;  // the loader's line buffer less its terminator

// ---- quoting ---------------------------------------------------------------

// Quoted, with every byte that is not printable ASCII escaped, so that a
// trailing space or carriage return cannot hide.
std::string shown(const std::string &s) {
    std::string out = "\"";
    // The bytes are taken as unsigned, so that 0xe9 passes to the hex format as 233 and prints as
    // \xe9 instead of being sign-extended.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                out += static_cast<char>(c);
            } else {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            }
        }
    }
    return out + "\"";
}

// The cut counts bytes before escaping, so the result can be longer than max. With max 100, a text
// of 250 bytes shows its first 100, followed by "... (250 characters)".
std::string shown_cut(const std::string &s, std::size_t max) {
    if (s.size() <= max) return shown(s);
    return shown(s.substr(0, max)) + "... (" + std::to_string(s.size()) + " characters)";
}

// Diagnostics start and often end with a newline; a terminal wants neither.
std::string trimmed(const std::string &s) {
    // The two indexes close in from both ends and stop when they meet, so a text of newlines alone
    // gives an empty string.
    std::size_t b = 0, e = s.size();
    while (b < e && s[b] == '\n') ++b;
    while (e > b && s[e - 1] == '\n') --e;
    return s.substr(b, e - b);
}

// ---- what the loader did ---------------------------------------------------

enum class line_kind { comment, module, failure, never_read };

struct setting {
    std::string key, value;
};

// One event stands for one piece of a line. line_read creates it and the callbacks that follow
// fill it in; both report formats are later built from it.
struct line_event {
    int line_no = 0;
    // Counts from 1 within a line; a higher number means the line was too long for the loader's
    // buffer.
    int piece = 1;
    std::string text;
    // The default stands unless a comment or failure callback, or record_unread, changes it.
    line_kind kind = line_kind::module;
    int row = -1;
    std::vector<std::string> diagnostics;  // exactly what the library writes to stderr
    std::vector<std::string> malformed;    // malformed settings: each drops destination and lists
    std::vector<setting> settings;         // recognised settings, in order
    std::size_t in_effect = 0;             // settings[in_effect..] not yet dropped
    std::vector<std::string> said;         // the above as text, in the order they happened
};

// Turns the loader's callbacks into a list of events. The callbacks are noexcept, so an allocation
// failure in one of them ends the program instead of unwinding through the loader.
class recorder final : public load_observer {
public:
    std::vector<line_event> lines;
    failure why = failure::none;
    bool limit = false;

    void line_read(int line_no, int piece, const char *text) noexcept override {
        line_event e;
        e.line_no = line_no;
        e.piece = piece;
        // Copies the characters up to the first NUL, so the event does not depend on the loader's
        // buffer afterwards.
        e.text = text;
        lines.push_back(std::move(e));
    }
    void comment() noexcept override { last().kind = line_kind::comment; }
    void module_row(int row) noexcept override { last().row = row; }
    void setting_applied(const char *key, const char *value) noexcept override {
        last().settings.push_back({key, value});
    }
    void malformed(const char *text) noexcept override {
        line_event &e = last();
        e.malformed.emplace_back(text);
        // True when the text consists of colons alone or is empty. That counts as a row without
        // settings, so in_effect stays as it is and no drop is reported.
        if (std::strspn(text, ":") == std::strlen(text)) {
            e.said.push_back("no settings: threshold none, default streams, no filters");
            return;
        }
        bool dropped = false;
        // Looks only at settings made since the last malformed one. After level and outputto, a
        // malformed setting reports a drop because of outputto; level alone would not, as the
        // threshold survives.
        for (std::size_t i = e.in_effect; i < e.settings.size(); ++i) {
            dropped = dropped || e.settings[i].key != "level";
        }
        // Marks everything so far as dealt with, so a second malformed setting directly after the
        // first says there is nothing to drop.
        e.in_effect = e.settings.size();
        e.said.push_back("malformed setting " + shown_cut(text, 60) +
                         (dropped ? ": destination and lists dropped"
                                  : " (no '=' or a key of 64+ characters; nothing to drop)"));
    }
    // Stored twice: unchanged for the JSON report, and trimmed and quoted in said, where it keeps
    // its place among the other remarks for the text report.
    void diagnostic(const char *text) noexcept override {
        last().diagnostics.emplace_back(text);
        last().said.push_back("library says: " + shown(trimmed(text)));
    }
    // The reason is kept once for the whole load, while the line is marked by its kind.
    // failure_line finds that line again, and the reports combine the two.
    void failed(failure w) noexcept override {
        why = w;
        last().kind = line_kind::failure;
    }
    // Read by analyse_stream after the load, to decide whether the rest of the stream has to be
    // listed.
    void limit_reached() noexcept override { limit = true; }

private:
    // The reference is good only until the next line_read, because adding an event can move the
    // whole vector.
    line_event &last() {
        // Every event follows the line_read of its line.
        if (lines.empty()) lines.emplace_back();
        return lines.back();
    }
};

// Lines after the 20th module row: the library never reads them, the checker
// lists them so that nobody wonders why they have no effect.
void record_unread(std::FILE *in, recorder &rec) {
    // Numbering goes on from the last line the loader reported, or starts at 0 so that the first
    // flush makes it 1.
    int line_no = rec.lines.empty() ? 0 : rec.lines.back().line_no;
    // A last piece of full length means its line goes on in what is left.
    bool continues = !rec.lines.empty() && rec.lines.back().text.size() == piece_size;
    std::string text;
    // An int, so that EOF stays distinct from the byte 0xff.
    int c;
    // Set once a character of the current line has been read. It separates a last line without a
    // newline from the end of the file.
    bool pending = false;
    auto flush = [&] {
        line_event e;
        e.line_no = continues ? line_no : ++line_no;
        e.piece = continues ? rec.lines.back().piece + 1 : 1;
        // The text is stored whole, however long: unread lines are not split into pieces as the
        // loader's are.
        e.text = text;
        e.kind = line_kind::never_read;
        rec.lines.push_back(std::move(e));
        continues = false;
        text.clear();
        pending = false;
    };
    while ((c = std::getc(in)) != EOF) {
        pending = true;
        if (c == '\n') {
            flush();
        } else {
            text.push_back(static_cast<char>(c));
        }
    }
    // Records a last line that has no newline. After a file that ends in a newline pending is
    // false, so no extra empty line appears.
    if (pending) flush();
}

// ---- the file's verdict ---------------------------------------------------

struct file_verdict {
    bool opened = false;       // the library would read it
    bool exists = false;
    // At most one of refusal and open_error is filled, and both stay empty when the file was
    // opened. The reports take a non-empty refusal as the sign of a refused file.
    std::string refusal;       // why the library refuses it, when it exists
    std::string open_error;    // why it cannot be opened at all
    // Guards st: the reports use the owner and mode only when this is true.
    bool have_stat = false;
    struct stat st {};
};

// Holds everything known about one checked file. analyse fills it, and run_test and the printing
// functions only read it. It owns what the loader puts into rows, so it is passed by reference and
// releases the rows once, at its end.
struct report {
    std::string path;
    file_verdict verdict;
    bool analysed = false;     // content shown (also for a refused regular file)
    recorder rec;
    // Starts as a failed load, so a file whose content was never read does not count as loading.
    kestav::load_result result{false, 0, failure::none};
    // Zeroed from the start, because the destructor releases every row, including those the loader
    // never reached.
    module_entry rows[KESTAV_MAX_MODULES] = {};
    kestav::module_index index{};

    // Both parts are needed. The content of a refused file is parsed for display and may well be
    // valid, but the library would still not load it.
    bool loads() const { return verdict.opened && result.ok; }
    ~report() {
        for (module_entry &e : rows) kestav::release_entry(e);
    }
};

// Serves accepted and refused files alike; only verdict.opened tells them apart afterwards.
void analyse_stream(std::FILE *in, report &r) {
    r.analysed = true;
    r.result = kestav::load_stream(in, r.rows, r.rec);
    // Must come after load_stream and use the same stream, since it lists what the loader left
    // unread there.
    if (r.rec.limit) record_unread(in, r.rec);
    // The index exists only after a successful load. Code that calls find_module therefore checks
    // loads() first.
    if (r.result.ok) kestav::build_index(r.index, r.rows, r.result.module_count);
}

// There are three ways out: the file opens and is analysed, it is refused and perhaps shown, or it
// cannot be opened and the system's error is kept.
void analyse(report &r) {
    file_verdict &v = r.verdict;
    // A failure here is not an error in itself; the reports then leave out the owner and mode.
    v.have_stat = ::stat(r.path.c_str(), &v.st) == 0;
    const char *refusal = nullptr;
    // Clears what the stat above may have left, so that the value saved below is not a leftover
    // from it.
    errno = 0;
    if (std::FILE *in = kestav::open_config(r.path.c_str(), &refusal)) {
        v.opened = v.exists = true;
        analyse_stream(in, r);
        std::fclose(in);
        return;
    }
    // Saved at once, because later library calls may change errno.
    const int err = errno;
    if (refusal != nullptr) {
        v.exists = true;
        v.refusal = refusal;
        // Show the content of a refused regular file too; a FIFO or a device
        // is not read, as the library would not read it either.
        struct stat st;
        if (::stat(r.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            // If this open fails too, analysed stays false and the reports carry the refusal
            // without any lines.
            if (std::FILE *in = std::fopen(r.path.c_str(), "r")) {
                analyse_stream(in, r);
                std::fclose(in);
            }
        }
        return;
    }
    v.exists = err != ENOENT;
    v.open_error = std::strerror(err != 0 ? err : ENOENT);
}

// ---- explanations -----------------------------------------------------------

const char *failure_code(failure w) {
    switch (w) {
    case failure::none: return "none";
    case failure::no_equals: return "no_equals";
    case failure::space_after_equals: return "space_after_equals";
    case failure::name_too_long: return "name_too_long";
    case failure::no_memory: return "no_memory";
    }
    return "unknown";
}

// Puts a failure into words with the help of the line's text. previous may be null; it matters
// only for an empty line.
std::string failure_reason(failure w, const line_event &e, const line_event *previous) {
    switch (w) {
    case failure::no_equals:
        if (e.text.empty()) {
            // A line of exactly 1023 characters fills the first piece, and its newline is then
            // read alone as piece 2 with empty text. The same line number on the previous event
            // confirms this case.
            if (e.piece > 1 && previous != nullptr && previous->line_no == e.line_no) {
                return "empty line: the newline left over after a 1023-character piece";
            }
            return "empty line";
        }
        if (e.text == "\r") return "empty line (a lone carriage return)";
        return "no '=' in the line";
    case failure::space_after_equals:
        // This failure implies that the line has an '='. If that is the last character, the index
        // equals the size, where a std::string yields a NUL, so the comparison is still valid.
        if (e.text[e.text.find('=') + 1] == '\r') {
            return "white space after the first '=' (a carriage return: empty settings)";
        }
        return "white space right after the first '='";
    case failure::name_too_long: return "module name longer than 127 characters";
    case failure::no_memory: return "out of memory";
    case failure::none: break;
    }
    return "";
}

// Notes on settings that are legal but rarely meant.
std::vector<std::string> setting_notes(const line_event &e) {
    std::vector<std::string> notes;
    // Goes through all the settings, including those before in_effect, because a level is not
    // dropped by a malformed setting.
    for (const setting &s : e.settings) {
        // level_from_name answers 0 for a name it does not know, and 0 is also the level that
        // means no threshold. A value of "debug" therefore gets the note.
        if (s.key == "level" && kestav::level_from_name(s.value.c_str()) == 0) {
            notes.push_back("level value is not DEBUG, INFO, ERROR or CRIT (case matters): "
                            "no threshold");
        }
    }
    if (!e.text.empty() && e.text.back() == '\r') {
        notes.push_back("line ends with a carriage return, which stays part of its last value");
    }
    return notes;
}

std::vector<std::string> name_notes(const std::string &name) {
    std::vector<std::string> notes;
    // Testing for an empty name first keeps back() from being called on an empty string. A name
    // made of one space gets both the ending and the starting note.
    if (name.empty()) {
        notes.push_back("empty name");
    } else if (name.back() == ' ' || name.back() == '\t') {
        notes.push_back("name ends with white space");
    }
    if (!name.empty() && (name.front() == ' ' || name.front() == '\t')) {
        notes.push_back("name starts with white space");
    }
    return notes;
}

// Where a file destination stands, for the effective user, without creating it.
struct file_state {
    bool usable;
    std::string text;
};

// Tests in order for an empty path, an existing entry and a missing one. The path must not be
// null. The answer describes the moment of the call, and each report asks again.
file_state probe_file(const char *path) {
    if (*path == '\0') return {false, "empty path: cannot be opened, every message is dropped"};
    struct stat st;
    if (::stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {false, "a directory: every message is dropped"};
        // AT_EACCESS makes the check use the effective ids, as a real open does; by default the
        // real ids would be used. Both rights are asked for because the file is opened for reading
        // and appending.
        if (::faccessat(AT_FDCWD, path, R_OK | W_OK, AT_EACCESS) != 0) {
            return {false, std::string("cannot be opened for reading and appending (") +
                               std::strerror(errno) + "): every message is dropped"};
        }
        return {true, "exists, appended to"};
    }
    // Reached only when stat failed, so errno is still its error. Anything but a missing entry,
    // such as a path component that is not a directory, would stop the open as well.
    if (errno != ENOENT) {
        return {false, std::string(std::strerror(errno)) + ": every message is dropped"};
    }
    std::string dir(path);
    const auto slash = dir.rfind('/');
    // "app.log" gives ".", "/app.log" gives "/" and "/var/log/app.log" gives "/var/log". The root
    // needs its own case, since cutting at slash 0 would leave an empty name.
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    // Creating a file takes write and search permission on its directory.
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return {false, "directory " + shown(dir) + " " +
                           (errno == ENOENT ? "does not exist" : std::strerror(errno)) +
                           ": every message is dropped"};
    }
    return {true, "does not exist yet, created by the first message of this module"};
}

// ---- the message test ---------------------------------------------------------

struct test_query {
    // No value stands for a null pointer in the logging call, which the rules treat differently
    // from an empty string.
    std::optional<std::string> module, submodule, file;
    std::uint32_t level = 0;
};

struct test_result {
    // Stays -1 when the message is dropped before a row is found, which the reports show as null
    // or leave out.
    int row = -1;
    bool written = false;
    std::string code;      // "written" or the rule that drops it
    std::string target;    // "stdout", "stderr" or "file"
    std::string path;      // for a file destination
    bool file_created = false;  // a dropped message still creates the file
    std::string explanation;
};

// The pointer belongs to the string inside s and is valid only as long as that is unchanged.
const char *c_str(const std::optional<std::string> &s) { return s ? s->c_str() : nullptr; }

std::string level_text(std::uint32_t level) {
    const char *name = kestav::level_name(level);
    return name ? std::string(name) + " (" + std::to_string(level) + ")"
                : std::to_string(level) + " (no name)";
}

// Follows one message through the rules in order: loaded configuration, module, row, destination,
// filters. The first rule that drops it ends the test and supplies the code and explanation.
test_result run_test(const report &r, const test_query &q) {
    test_result t;
    // Writes into the shared t and returns a copy, so a row, target or path found earlier stays in
    // the result of a later drop.
    auto drop = [&](const char *code, std::string why) {
        t.code = code;
        t.explanation = std::move(why);
        return t;
    };
    // Has to be the first check, as the index used below is built only for a configuration that
    // loads.
    if (!r.loads()) return drop("not_loaded", "the configuration does not load: logging is off");
    if (!q.module) return drop("null_module", "a null module logs nothing");
    if (r.result.module_count < 1) return drop("no_module", "the configuration names no module");
    t.row = kestav::find_module(r.index, r.rows, q.module->c_str());
    if (t.row < 0) return drop("module_not_configured", "no row is named like this module");
    const module_entry &e = r.rows[t.row];

    // The destination is settled before the filters are asked, so a message that a filter drops
    // still reports where it would have gone.
    switch (kestav::destination_of(e)) {
    case kestav::destination::standard_by_level:
        t.target = kestav::level_goes_to_stdout(q.level) ? "stdout" : "stderr";
        break;
    case kestav::destination::standard_output: t.target = "stdout"; break;
    case kestav::destination::standard_error: t.target = "stderr"; break;
    case kestav::destination::file: {
        t.target = "file";
        t.path = e.outputto;
        const file_state fs = probe_file(e.outputto);
        // An unusable file decides the matter here, and the filters are not consulted.
        if (!fs.usable) return drop("destination_unusable", "the destination file " + fs.text);
        // Set before the filters run, so a message dropped by one of them carries it too.
        t.file_created = true;
        break;
    }
    }

    const char *threshold = kestav::level_name(e.level);
    // The library's own function decides; the cases below only translate its verdict into a code
    // and a sentence.
    switch (kestav::filter_message(e, c_str(q.submodule), c_str(q.file), q.level)) {
    case kestav::verdict::write:
        t.written = true;
        t.code = "written";
        // The path is filled only for a file destination, so the text reads "written to stdout" or
        // "written to file" and the path.
        t.explanation = "written to " + (t.path.empty() ? t.target : "file " + t.path);
        return t;
    case kestav::verdict::below_threshold:
        return drop("below_threshold", "level " + level_text(q.level) + " is below the threshold " +
                                           (threshold ? threshold : "?") + " (" +
                                           std::to_string(e.level) + ")");
    case kestav::verdict::no_submodule:
        return drop("no_submodule", "the row has a sub-module list and the call gives none");
    case kestav::verdict::empty_submodule_list:
        return drop("empty_submodule_list", "the row's sub-module list is empty");
    case kestav::verdict::submodule_mismatch:
        return drop("submodule_mismatch", "no sub-module pattern of the row matches");
    case kestav::verdict::empty_file_list:
        return drop("empty_file_list", "the row's file list is empty");
    case kestav::verdict::file_mismatch:
        return drop("file_mismatch",
                    q.file ? "the source file is not in the row's file list (exact match)"
                           : "a null source file matches no file list");
    }
    return t;
}

// ---- JSON and list formatting ----------------------------------------------

// Valid UTF-8 passes; control characters are escaped; a byte that is not
// part of valid UTF-8 becomes the code point of the same number (\u00XX).
std::string json_str(const std::string &s) {
    std::string out = "\"";
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const std::size_t n = s.size();
    // The loop header does not advance i. Every branch must do so itself, by one byte or by a
    // whole sequence, or the loop would not end.
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        char esc[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // JSON requires escapes below 0x20; 0x7f is escaped as well. Seven bytes are needed for
        // the backslash, the u, four digits and the terminator, so esc has room.
        if (c < 0x20 || c == 0x7f) {
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // The first byte gives the length of the sequence. Bytes from 0x80 to 0xc1 get 0: they are
        // either continuation bytes or leads that could only start an overlong form.
        std::size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
        // The test for 0xe0 and above also gives 3 to the bytes from 0xf5 up, which never occur in
        // UTF-8.
        if (c >= 0xf5) len = 0;
        // Refuses a sequence cut off by the end of the string, which also keeps the reads of p[i +
        // k] within bounds.
        bool valid = len > 0 && i + len <= n;
        for (std::size_t k = 1; valid && k < len; ++k) valid = (p[i + k] & 0xc0) == 0x80;
        if (valid && len == 3) {
            // After 0xe0, a second byte below 0xa0 would be an overlong form; after 0xed, one from
            // 0xa0 up would encode a surrogate.
            valid = !(c == 0xe0 && p[i + 1] < 0xa0) && !(c == 0xed && p[i + 1] >= 0xa0);
        }
        if (valid && len == 4) {
            // After 0xf0, a second byte below 0x90 would be an overlong form; after 0xf4, one from
            // 0x90 up would lie beyond U+10FFFF.
            valid = !(c == 0xf0 && p[i + 1] < 0x90) && !(c == 0xf4 && p[i + 1] >= 0x90);
        }
        if (valid) {
            out.append(s, i, len);
            i += len;
        } else {
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            ++i;
        }
    }
    return out + "\"";
}

std::string json_opt(const std::optional<std::string> &s) { return s ? json_str(*s) : "null"; }

// each must return one element as finished JSON text, because nothing is quoted or escaped here.
// No items give "[]".
template <typename T, typename F>
std::string json_array(const std::vector<T> &items, F each) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + each(items[i]);
    return out + "]";
}

// Copies the used slots into strings. A null list and an empty one both give no items, so a caller
// that must tell them apart tests the pointer first, as list_text does.
std::vector<std::string> list_items(const string_list *list) {
    std::vector<std::string> items;
    if (list == nullptr) return items;
    const int n = kestav::used_slots(*list);
    for (int i = 0; i < n; ++i) items.emplace_back(list->items[i]);
    return items;
}

const char *kind_code(line_kind k) {
    switch (k) {
    case line_kind::comment: return "comment";
    case line_kind::module: return "module";
    case line_kind::failure: return "failure";
    case line_kind::never_read: return "never_read";
    }
    return "";
}

// The mask removes the file type but keeps the set-id and sticky bits: 0100644 prints as "0644"
// and 0104755 as "4755".
std::string mode_text(const struct stat &st) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return buf;
}

std::string destination_text(const module_entry &e) {
    switch (kestav::destination_of(e)) {
    case kestav::destination::standard_by_level:
        return "stdout for DEBUG and INFO, stderr for every other level";
    case kestav::destination::standard_output: return "stdout";
    case kestav::destination::standard_error: return "stderr";
    // The path is probed at each call, so the words in brackets reflect the file system at the
    // time of printing.
    case kestav::destination::file: {
        const file_state fs = probe_file(e.outputto);
        return "file " + shown(e.outputto) + " (" + fs.text + ")";
    }
    }
    return "";
}

const char *destination_code(const module_entry &e) {
    switch (kestav::destination_of(e)) {
    case kestav::destination::standard_by_level: return "by_level";
    case kestav::destination::standard_output: return "stdout";
    case kestav::destination::standard_error: return "stderr";
    case kestav::destination::file: return "file";
    }
    return "";
}

std::string list_text(const string_list *list, const char *none) {
    // Null means that the row has no such filter, which is the opposite of the empty list below.
    if (list == nullptr) return none;
    const auto items = list_items(list);
    if (items.empty()) return "(empty list: every message is dropped)";
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + shown(items[i]);
    return out;
}

// ---- plain text ---------------------------------------------------------------

const line_event *failure_line(const report &r) {
    // Returns a pointer into the recorder's own vector. previous_of depends on that, and it holds
    // as long as no events are added.
    for (const line_event &e : r.rec.lines) {
        if (e.kind == line_kind::failure) return &e;
    }
    return nullptr;
}

// e must be an element of r.rec.lines, not a copy, since the event before it is found by pointer
// arithmetic. The first event has none and gives null.
const line_event *previous_of(const report &r, const line_event *e) {
    return e != &r.rec.lines.front() ? e - 1 : nullptr;
}

std::string verdict_text(const report &r) {
    const file_verdict &v = r.verdict;
    std::string out = r.path + ": ";
    if (v.opened) {
        out += "accepted";
    } else if (!v.refusal.empty()) {
        out += "refused: the file " + v.refusal;
    } else {
        out += "cannot be opened: " + v.open_error;
    }
    if (v.have_stat) {
        out += " (owner uid " + std::to_string(v.st.st_uid) + ", mode " + mode_text(v.st) + ")";
    }
    return out;
}

void print_verdict(const report &r) {
    std::printf("%s\n", verdict_text(r).c_str());
    if (!r.verdict.refusal.empty()) {
        std::printf("  the library reads only regular files owned by its effective user (here uid %u)"
                    " or root and not writable by others\n",
                    static_cast<unsigned>(::geteuid()));
    }
    if (r.path != kestav::config_path) {
        std::printf("  note: programs read only %s; this file is checked as if it were there\n",
                    kestav::config_path);
    }
}

void print_outcome(const report &r) {
    if (r.loads()) {
        std::printf("result: loads, %d module row%s in use\n", r.result.module_count,
                    r.result.module_count == 1 ? "" : "s");
    } else {
        std::printf("result: does not load: logging would be off for every module\n");
    }
}

// Prints the verdict, each line with its remarks, the failure, the rows in use and the result, in
// that order. It runs after the whole load, so row names are looked up in the finished table.
void print_text(const report &r) {
    print_verdict(r);
    if (r.analysed) {
        // Content that was analysed without the file being opened by the library's rules belongs
        // to a refused regular file.
        if (!r.verdict.opened) std::printf("content (not used, the file is refused):\n");
        if (r.rec.lines.empty()) std::printf("  (empty file: loads with no module)\n");
    }
    for (const line_event &e : r.rec.lines) {
        std::string where = "line " + std::to_string(e.line_no);
        if (e.piece > 1) where += " piece " + std::to_string(e.piece);
        std::string what;
        switch (e.kind) {
        case line_kind::comment: what = "comment"; break;
        case line_kind::module:
            what = "module row " + std::to_string(e.row) + " " + shown(r.rows[e.row].name);
            break;
        case line_kind::failure:
            what = "LOAD FAILS: " + failure_reason(r.rec.why, e, previous_of(r, &e));
            break;
        case line_kind::never_read: what = "never read (20 module rows are already loaded)"; break;
        }
        std::printf("%-16s %s\n", where.c_str(), what.c_str());
        // For piece 3 the number is (3 - 1) * 1023 = 2046 characters.
        if (e.piece > 1) {
            std::printf("%16s   piece of an over-long line: read on its own after %d characters\n", "",
                        (e.piece - 1) * piece_size);
        }
        std::printf("%16s   text: %s\n", "", shown_cut(e.text, 100).c_str());
        for (const std::string &s : e.said) std::printf("%16s   %s\n", "", s.c_str());
        for (const std::string &n : setting_notes(e)) std::printf("%16s   note: %s\n", "", n.c_str());
    }
    if (const line_event *f = failure_line(r)) {
        std::printf("failure at line %d: %s\n", f->line_no,
                    failure_reason(r.rec.why, *f, previous_of(r, f)).c_str());
    }
    // Rows are listed only for a configuration in effect; the lookup below also needs the index
    // that such a load has built.
    if (r.loads()) {
        for (int i = 0; i < r.result.module_count; ++i) {
            const module_entry &e = r.rows[i];
            std::printf("module row %d: %s\n", i, shown(e.name).c_str());
            for (const std::string &n : name_notes(e.name)) std::printf("  note: %s\n", n.c_str());
            // Finds the row that serves this name. If rows 1 and 4 are named alike, row 4 gets 1
            // and is shown as never used.
            const int first = kestav::find_module(r.index, r.rows, e.name);
            if (first != i) std::printf("  never used: row %d has the same name\n", first);
            std::printf("  destination: %s\n", destination_text(e).c_str());
            std::printf("  threshold:   %s\n",
                        e.level ? level_text(e.level).c_str() : "none (every level passes)");
            std::printf("  sub-modules: %s\n", list_text(e.modules, "any (no filter)").c_str());
            std::printf("  files:       %s\n", list_text(e.files, "any (no filter)").c_str());
        }
    }
    print_outcome(r);
}

void print_test_text(const report &r, const test_query &q, const test_result &t) {
    print_verdict(r);
    print_outcome(r);
    std::printf("message: module %s, sub-module %s, file %s, level %s\n",
                q.module ? shown(*q.module).c_str() : "(null)",
                q.submodule ? shown(*q.submodule).c_str() : "(null)",
                q.file ? shown(*q.file).c_str() : "(null)", level_text(q.level).c_str());
    // Left out for a message that was dropped before any row was chosen.
    if (t.row >= 0) std::printf("module row %d\n", t.row);
    std::printf("%s: %s\n", t.written ? "WRITTEN" : "DROPPED", t.explanation.c_str());
    if (!t.written && t.file_created) {
        std::printf("the file %s is still created: it is opened before the filters run\n",
                    shown(t.path).c_str());
    }
}

// ---- JSON ---------------------------------------------------------------------

std::string json_report(const report &r) {
    const file_verdict &v = r.verdict;
    // The outer object is opened here but not closed. main adds the closing brace, after the
    // test's member if there is one.
    std::string o = "{\n";
    o += "  \"file\": " + json_str(r.path) + ",\n";
    o += "  \"is_library_path\": " + std::string(r.path == kestav::config_path ? "true" : "false") +
         ",\n";
    o += "  \"verdict\": {\"accepted\": " + std::string(v.opened ? "true" : "false") +
         ", \"exists\": " + (v.exists ? "true" : "false") +
         ", \"refusal\": " + (v.refusal.empty() ? "null" : json_str(v.refusal)) +
         ", \"open_error\": " + (v.open_error.empty() ? "null" : json_str(v.open_error));
    if (v.have_stat) {
        o += ", \"owner_uid\": " + std::to_string(v.st.st_uid) + ", \"mode\": \"" + mode_text(v.st) +
             "\"";
    }
    o += ", \"effective_uid\": " + std::to_string(::geteuid()) + "},\n";
    o += "  \"loads\": " + std::string(r.loads() ? "true" : "false") + ",\n";
    o += "  \"logging_off\": " + std::string(r.loads() ? "false" : "true") + ",\n";
    // Without a working load the count is given as 0, whatever the loader had counted; the modules
    // array below follows the same rule.
    o += "  \"module_count\": " + std::to_string(r.loads() ? r.result.module_count : 0) + ",\n";
    const line_event *f = failure_line(r);
    if (f != nullptr) {
        o += "  \"failure\": {\"line\": " + std::to_string(f->line_no) +
             ", \"piece\": " + std::to_string(f->piece) + ", \"code\": \"" +
             failure_code(r.rec.why) + "\", \"reason\": " +
             json_str(failure_reason(r.rec.why, *f, previous_of(r, f))) + "},\n";
    } else {
        o += "  \"failure\": null,\n";
    }
    o += "  \"lines\": [";
    for (std::size_t i = 0; i < r.rec.lines.size(); ++i) {
        const line_event &e = r.rec.lines[i];
        // The comma goes before every element but the first, so none trails after the last, which
        // JSON would not allow.
        o += i ? ",\n    " : "\n    ";
        o += "{\"line\": " + std::to_string(e.line_no) + ", \"piece\": " + std::to_string(e.piece) +
             ", \"kind\": \"" + kind_code(e.kind) + "\", \"row\": " +
             (e.row >= 0 ? std::to_string(e.row) : "null") + ", \"text\": " + json_str(e.text) +
             ", \"diagnostics\": " + json_array(e.diagnostics, json_str) +
             ", \"malformed\": " + json_array(e.malformed, json_str) +
             ", \"settings\": " +
             json_array(e.settings,
                        [](const setting &s) {
                            return "{\"key\": " + json_str(s.key) +
                                   ", \"value\": " + json_str(s.value) + "}";
                        }) +
             ", \"notes\": " + json_array(setting_notes(e), json_str) + "}";
    }
    // With no lines the bracket closes directly and gives "[]".
    o += r.rec.lines.empty() ? "],\n" : "\n  ],\n";
    o += "  \"modules\": [";
    // Zero rows when the configuration does not load also keeps find_module from being called
    // without a built index.
    const int rows = r.loads() ? r.result.module_count : 0;
    for (int i = 0; i < rows; ++i) {
        const module_entry &e = r.rows[i];
        auto list_json = [](const string_list *l) {
            // A missing filter becomes null and an empty list "[]", which keeps their opposite
            // meanings apart.
            return l ? json_array(list_items(l), json_str) : std::string("null");
        };
        const int first = kestav::find_module(r.index, r.rows, e.name);
        std::string dest = "{\"kind\": \"" + std::string(destination_code(e)) + "\"";
        // The key is left out when the row has no outputto, since json_str needs a string.
        if (e.outputto != nullptr) dest += ", \"outputto\": " + json_str(e.outputto);
        if (kestav::destination_of(e) == kestav::destination::file) {
            const file_state fs = probe_file(e.outputto);
            dest += ", \"usable\": " + std::string(fs.usable ? "true" : "false") +
                    ", \"state\": " + json_str(fs.text);
        }
        dest += "}";
        const char *level = kestav::level_name(e.level);
        o += i ? ",\n    " : "\n    ";
        o += "{\"row\": " + std::to_string(i) + ", \"name\": " + json_str(e.name) +
             ", \"name_notes\": " + json_array(name_notes(e.name), json_str) +
             ", \"used\": " + (first == i ? "true" : "false") + ", \"destination\": " + dest +
             ", \"threshold\": {\"level\": " + std::to_string(e.level) +
             ", \"name\": " + (level ? json_str(level) : "null") + "}" +
             ", \"modules\": " + list_json(e.modules) + ", \"files\": " + list_json(e.files) + "}";
    }
    o += rows ? "\n  ]" : "]";
    return o;
}

// Returns one member of an object without the comma before it or the brace after it; it is valid
// only where main joins it to json_report.
std::string json_test(const test_query &q, const test_result &t) {
    const char *level = kestav::level_name(q.level);
    return "  \"test\": {\"module\": " + json_opt(q.module) + ", \"submodule\": " +
           json_opt(q.submodule) + ", \"file\": " + json_opt(q.file) +
           ", \"level\": " + std::to_string(q.level) +
           ", \"level_name\": " + (level ? json_str(level) : "null") +
           ", \"row\": " + (t.row >= 0 ? std::to_string(t.row) : "null") +
           ", \"written\": " + (t.written ? "true" : "false") + ", \"code\": \"" + t.code + "\"" +
           ", \"target\": " + (t.target.empty() ? "null" : json_str(t.target)) +
           ", \"path\": " + (t.path.empty() ? "null" : json_str(t.path)) +
           ", \"file_created\": " + (t.file_created ? "true" : "false") +
           ", \"explanation\": " + json_str(t.explanation) + "}";
}

// ---- command line ---------------------------------------------------------------

int usage(const char *msg) {
    // A null msg prints the usage text alone. The return value is the exit status for a wrong
    // command line, so main can return the call directly.
    if (msg != nullptr) std::fprintf(stderr, "kestav-check: %s\n", msg);
    std::fprintf(stderr,
                 "usage: kestav-check [--json] [FILE]\n"
                 "       kestav-check [--json] --test MODULE SUBMODULE SOURCE LEVEL [FILE]\n"
                 "FILE defaults to %s. In --test, '-' stands for a null MODULE,\n"
                 "SUBMODULE or SOURCE file; LEVEL is DEBUG, INFO, ERROR, CRIT or a number.\n",
                 kestav::config_path);
    return 2;
}

// Tries a name first, then a decimal number. level is changed only on success.
bool parse_level(const char *text, std::uint32_t &level) {
    if (std::uint32_t named = kestav::level_from_name(text)) {
        level = named;
        return true;
    }
    // strtoull would accept leading white space and a sign, and would turn "-1" into a huge value;
    // requiring a digit first rules that out.
    if (*text < '0' || *text > '9') return false;
    // strtoull reports overflow through errno and does not clear it on success.
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // Refuses "12x" because of the rest after the number, and 4294967296 because it does not fit
    // in 32 bits.
    if (errno != 0 || *end != '\0' || v > UINT32_MAX) return false;
    level = static_cast<std::uint32_t>(v);
    return true;
}

// Only a lone "-" means null. An empty argument stays an empty string, which is a different case
// for the filters.
std::optional<std::string> nullable(const char *arg) {
    if (std::strcmp(arg, "-") == 0) return std::nullopt;
    return std::string(arg);
}

}  // namespace

int main(int argc, char **argv) {
    bool json = false;
    bool test = false;
    std::vector<const char *> args;
    bool options_done = false;
    // Options are recognised anywhere among the arguments until "--", after which even "--json" is
    // taken as a file name. A single "-" is not an option, so --test can use it for null.
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (!options_done && std::strcmp(a, "--json") == 0) {
            json = true;
        } else if (!options_done && std::strcmp(a, "--test") == 0) {
            test = true;
        } else if (!options_done && (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0)) {
            usage(nullptr);
            return 0;
        } else if (!options_done && std::strcmp(a, "--") == 0) {
            options_done = true;
        } else if (!options_done && a[0] == '-' && a[1] == '-') {
            return usage((std::string("unknown option ") + a).c_str());
        } else {
            args.push_back(a);
        }
    }

    report r;
    test_query q;
    if (test) {
        // Four arguments describe the message and the file is then the library's own; a fifth
        // names another file.
        if (args.size() < 4 || args.size() > 5) return usage("--test takes 4 or 5 arguments");
        q.module = nullable(args[0]);
        q.submodule = nullable(args[1]);
        q.file = nullable(args[2]);
        if (!parse_level(args[3], q.level)) {
            return usage((std::string("not a level: ") + args[3]).c_str());
        }
        r.path = args.size() == 5 ? args[4] : kestav::config_path;
    } else {
        if (args.size() > 1) return usage("at most one FILE");
        r.path = args.empty() ? kestav::config_path : args[0];
    }
    if (r.path.empty()) return usage("empty FILE");

    analyse(r);
    if (test) {
        const test_result t = run_test(r, q);
        if (json) {
            // The comma joins the test to the object that json_report left open, and the last
            // brace closes it.
            std::printf("%s,\n%s\n}\n", json_report(r).c_str(), json_test(q, t).c_str());
        } else {
            print_test_text(r, q, t);
        }
    } else if (json) {
        std::printf("%s\n}\n", json_report(r).c_str());
    } else {
        print_text(r);
    }
    // The status tells whether the configuration loads: 0 if it does, 1 if not. With --test, a
    // dropped message still gives 0 when the file loads.
    return r.loads() ? 0 : 1;
}
