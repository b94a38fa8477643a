// The model behind kestav-check: it runs the library's own loader and
// decision functions on a private table, so it cannot disagree with the
// library about what a file means.
#include "model.h"

#include "trust/path_trust.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace check {

namespace {

// Diagnostics start and often end with a newline; a terminal wants neither.
std::string trimmed(const std::string &s) {
    // Narrows the half-open range [b, e) from both ends. The second loop stops at b, so text made
    // of newlines alone comes back empty instead of underflowing e - b. "\nbad\n" gives b = 1 and
    // e = 4, so "bad" is returned.
    std::size_t b = 0, e = s.size();
    while (b < e && s[b] == '\n') ++b;
    while (e > b && s[e - 1] == '\n') --e;
    return s.substr(b, e - b);
}

// Lines after the 20th module row: the library never reads them. The
// checker lists the first few pieces of them, as the library would have read
// them, so that nobody wonders why they have no effect, and says how much is
// left without reading it.
void record_unread(std::FILE *in, report &r, recorder &rec) {
    // Numbering goes on from the last event handed on, so the recorder must have been finished
    // first. Otherwise its last line would still be pending and these two numbers would be one
    // event behind.
    int line_no = rec.last_line_no;
    int piece = rec.last_piece;
    // A last piece of full length means its line goes on in what is left.
    bool ended = rec.events == 0 || rec.last_size != static_cast<std::size_t>(piece_size);
    std::string text;
    for (int listed = 0; listed < never_read_listed; ++listed) {
        text.clear();
        int c = EOF;
        // The size is tested before getc, so a full piece leaves the next character in the stream
        // for the following round. A line exactly piece_size long therefore gives a second, empty
        // piece when its newline is read.
        while (text.size() < static_cast<std::size_t>(piece_size) && (c = std::getc(in)) != EOF &&
               c != '\n') {
            text.push_back(static_cast<char>(c));
        }
        // End of file with nothing collected is not a line. A last line without a newline has
        // text, so it gets past this test, is listed, and ends the loop further down.
        if (c == EOF && text.empty()) return;
        line_event e;
        e.line_no = ended ? ++line_no : line_no;
        e.piece = piece = ended ? 1 : piece + 1;
        e.text = text;
        e.kind = line_kind::never_read;
        rec.hand_on(std::move(e));
        ended = c == '\n';
        if (c == EOF) return;
    }
    struct stat st;
    // ftell counts what getc has handed out, not what stdio has read ahead into its buffer, so the
    // difference from the file size is exactly what was not listed. On a stream that cannot seek
    // it returns -1 and r.rest stays unset.
    const long offset = std::ftell(in);
    if (offset >= 0 && ::fstat(::fileno(in), &st) == 0 && st.st_size > offset) {
        // The rest begins on the next line if the last piece ended with a newline, else in the
        // middle of the same one. With a size of 5000 and an offset of 4200, 800 bytes are
        // reported.
        r.rest = unlisted_rest{ended ? line_no + 1 : line_no, st.st_size - offset};
    }
}

void analyse_stream(std::FILE *in, report &r, recorder &rec) {
    r.analysed = true;
    r.result = kestav::load_stream(in, r.path.c_str(), r.rows, r.facts, kestav::settle_row, rec);
    // The library's own line about a failed or cut-short load, at the line it names.
    char said[320];
    // This must come before rec.finish(): the diagnostic is attached to the event still pending in
    // the recorder. Afterwards last() would start a blank event that belongs to no line.
    if (kestav::load_end_diagnostic(r.path.c_str(), r.result, said, sizeof said)) {
        rec.diagnostic(said);
    }
    // line_read hands on only the line before it, so the last line the loader read needs this call
    // to reach the listener.
    rec.finish();
    if (rec.limit) record_unread(in, r, rec);
    // The index is built for a successful load alone. Whoever uses r.index has to take r.loads()
    // into account, as lookup_drop does by passing it to look_up.
    if (r.result.ok) kestav::build_index(r.index, r.rows, r.facts, r.result.module_count);
}

// The pointer belongs to the optional's string and is good only while that is alive and unchanged.
// A missing value becomes a null pointer, which is how the library's calls are given a null
// module, sub-module or file.
const char *c_str(const std::optional<std::string> &s) { return s ? s->c_str() : nullptr; }

}  // namespace

// ---- quoting ---------------------------------------------------------------

// Quoted, with every byte that is not printable ASCII escaped, so that a
// trailing space or carriage return cannot hide.
std::string quoted(const std::string &s) {
    std::string out = "\"";
    // The bytes are taken as unsigned char so that those from 0x80 up format as two digits: 0xe9
    // becomes \xe9, where a negative char would be widened to \xffffffe9 and cut short by the
    // buffer.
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

// max counts the bytes before escaping, so the quoted part can be longer than max. With max 60, a
// string of 75 bytes shows its first 60 followed by "... (75 characters)".
std::string quoted_cut(const std::string &s, std::size_t max) {
    if (s.size() <= max) return quoted(s);
    return quoted(s.substr(0, max)) + "... (" + std::to_string(s.size()) + " characters)";
}

// ---- what the loader did ---------------------------------------------------

void recorder::line_read(int line_no, int piece, const char *text, std::size_t size) noexcept {
    // What the loader says about a line arrives after its line_read, so an event stays open in
    // current_ until the next line starts. Only then is the previous one complete and handed on.
    finish();
    line_event &e = current_.emplace();
    e.line_no = line_no;
    e.piece = piece;
    e.text = text;
    // The assignment above stops at the first NUL, while size counts the whole piece. For the 5
    // bytes "ab\0cd", text is "ab" and ignored holds the 3 bytes from the NUL on; without a NUL,
    // ignored stays unset.
    if (e.text.size() < size) e.ignored.emplace(text + e.text.size(), size - e.text.size());
    // The full size is kept, including what follows a NUL, because record_unread compares it with
    // piece_size to tell whether the line was cut.
    last_size = size;
}

void recorder::hand_on(line_event &&e) {
    // The listener gets the event and its predecessor by reference and pointer into the recorder's
    // own storage. previous_ is overwritten below, so a listener that needs either later must copy
    // it. The first event has a null predecessor.
    out_.line(e, previous_ ? &*previous_ : nullptr);
    ++events;
    last_line_no = e.line_no;
    last_piece = e.piece;
    if (e.kind == line_kind::failure) {
        // Both copies are taken before the move at the end: e is still whole, and previous_ still
        // holds the event before the failed one. failure_reason needs that pair to recognise a
        // left-over newline.
        failed_line = e;
        before_failed = previous_;
    }
    previous_ = std::move(e);
}

void recorder::finish() {
    // With nothing pending this does nothing, so it can be called at the first line_read and again
    // after the load without handing an event on twice.
    if (!current_) return;
    line_event e = std::move(*current_);
    current_.reset();
    hand_on(std::move(e));
}

void recorder::comment() noexcept { last().kind = line_kind::comment; }
void recorder::module_row(int row) noexcept { last().row = row; }

void recorder::setting_applied(const char *key, const char *value) noexcept {
    last().settings.push_back({key, value});
}

void recorder::malformed(const char *text) noexcept {
    line_event &e = last();
    e.malformed.emplace_back(text);
    // True when the text consists of colons only, or is empty: for "::" both counts are 2. Such a
    // row simply has no settings, so there is nothing to look for as dropped.
    if (std::strspn(text, ":") == std::strlen(text)) {
        e.narration.push_back("no settings: threshold none, default streams, no filters");
        return;
    }
    bool dropped = false;
    // Looks only at the settings applied since the previous malformed one, as earlier ones were
    // already accounted for. A level does not count as dropped. After "level" and "outputto", a
    // malformed piece reports a drop and moves the mark to 2; a second one right after it finds
    // nothing to drop.
    for (std::size_t i = e.first_not_dropped; i < e.settings.size(); ++i) {
        dropped = dropped || e.settings[i].key != "level";
    }
    e.first_not_dropped = e.settings.size();
    e.narration.push_back("malformed setting " + quoted_cut(text, 60) +
                          (dropped ? ": destination and lists dropped"
                                   : " (no '=' or a key of 64+ characters; nothing to drop)"));
}

void recorder::diagnostic(const char *text) noexcept {
    // The text is kept twice: unchanged in diagnostics, which the JSON report prints, and trimmed
    // and quoted in the narration.
    last().diagnostics.emplace_back(text);
    last().narration.push_back("library says: " + quoted(trimmed(text)));
}

void recorder::failed(failure w) noexcept {
    // The reason is stored in the recorder, from where analyse copies it to the report, and in the
    // event. Setting the event's kind is what makes hand_on keep the line as failed_line.
    why = w;
    last().kind = line_kind::failure;
    last().why = w;
}

void recorder::limit_reached() noexcept { limit = true; }

// The reference is good until the next finish(), which empties current_, so the callbacks use it
// at once and do not store it.
line_event &recorder::last() {
    // Every event follows the line_read of its line.
    if (!current_) current_.emplace();
    return *current_;
}

// ---- the file's verdict ---------------------------------------------------

report::~report() {
    // Goes over the whole table, not just the first module_count rows, so whatever a failed load
    // left behind is released as well.
    for (module_entry &e : rows) kestav::release_entry(e);
}

void analyse(report &r, line_listener &out) {
    file_verdict &v = r.verdict;
    kestav::config_verdict judged;
    const int fd = kestav::open_config(r.path.c_str(), judged);
    std::FILE *in = fd >= 0 ? ::fdopen(fd, "r") : nullptr;
    // fdopen takes over the descriptor only when it succeeds. After a failure it has to be closed
    // here; after a success the fclose below closes it.
    if (fd >= 0 && in == nullptr) ::close(fd);
    v.have_stat = judged.judged;
    v.st = judged.st;
    v.why = judged.why;
    if (in != nullptr) {
        v.opened = v.exists = true;
        // The verdict is complete at this point and no line has been read. A presenter can count
        // on judged() coming once and before any line(): the JSON report opens its "lines" array
        // there. The path for a file that was not opened makes the same call at its end.
        out.judged(r);
        recorder rec(out);
        analyse_stream(in, r, rec);
        std::fclose(in);
        // The recorder is local, so what the presenters need in finish() is moved to the report
        // here. While lines are being handed on, these fields of r are not yet filled.
        r.why = rec.why;
        r.events = rec.events;
        r.failed_line = std::move(rec.failed_line);
        r.before_failed = std::move(rec.before_failed);
        return;
    }
    if (judged.why != kestav::refusal::none) {
        // Neither read nor shown: what it holds is not the library's concern,
        // and it may be someone else's secret that a planted link points at.
        v.exists = true;
        v.refusal = kestav::refusal_of(judged.why).words;
    } else {
        const int err = judged.error != 0 ? judged.error : ENOENT;
        v.exists = err != ENOENT;
        v.open_error = std::strerror(err);
    }
    out.judged(r);
}

// ---- explanations -----------------------------------------------------------

// The library's words for the failure, and what is behind them when that is not plain.
std::string failure_reason(failure w, const line_event &e, const line_event *previous) {
    const std::string words = kestav::failure_words(w, e.text.c_str());
    if (w == failure::no_equals && e.text.empty() && e.piece > 1 && previous != nullptr &&
        previous->line_no == e.line_no) {
        return words + " (the newline left over after a " + std::to_string(piece_size) +
               "-character piece)";
    }
    if (w == failure::no_equals && e.text == "\r") return words + " (a lone carriage return)";
    if (w == failure::no_equals && e.text.empty() && e.ignored) {
        return words + " (it starts with a NUL byte)";
    }
    // The index stays within bounds for any text: an '=' in last place gives size(), where a
    // std::string yields a NUL, and without an '=' npos + 1 wraps round to 0.
    if (w == failure::space_after_equals && e.text[e.text.find('=') + 1] == '\r') {
        return words + " (a carriage return: empty settings)";
    }
    return words;
}

std::vector<std::string> setting_notes(const line_event &e) {
    std::vector<std::string> notes;
    for (const setting &s : e.settings) {
        if (s.key == "level" && kestav::level_from_name(s.value.c_str()) == 0) {
            notes.push_back(kestav::warning_words(kestav::load_warning::level_not_a_name));
        } else if (s.key == "outputto" && !s.value.empty() && s.value[0] != '/') {
            notes.push_back(kestav::warning_words(kestav::load_warning::relative_destination));
        } else if (s.key == "modules" || s.key == "files") {
            // The value is split again by the library's own parser, so the items looked at are
            // divided as the library divides them. The sink swallows whatever the parser says,
            // leaving only the notes made here.
            struct quiet final : kestav::diagnostic_sink {
                void diagnostic(const char *) noexcept override {}
            } sink;
            string_list list{};
            kestav::parse_strings_to(&list, s.value.c_str(), sink);
            for (const std::string &item : list_items(&list)) {
                // Empty items are skipped first because front() and back() are undefined on them.
                // The casts are needed because isspace is undefined for a negative char other than
                // EOF.
                if (!item.empty() && (std::isspace(static_cast<unsigned char>(item.front())) ||
                                      std::isspace(static_cast<unsigned char>(item.back())))) {
                    notes.push_back(s.key + " item " + quoted(item) + ": " +
                                    kestav::warning_words(kestav::load_warning::spaced_item));
                }
            }
        }
    }
    // Typical of a file with CRLF line ends: the newline is taken off as the line is read and the
    // carriage return remains.
    if (!e.text.empty() && e.text.back() == '\r') {
        notes.push_back("line ends with a carriage return, which stays part of its last value");
    }
    return notes;
}

std::vector<std::string> name_notes(const std::string &name) {
    std::vector<std::string> notes;
    // Emptiness is tested before back() is used. The two ends are checked separately, so a name
    // that is a single space gets both notes.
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

file_state probe_file(const char *path) {
    if (*path == '\0') return {false, "empty path: cannot be opened, every message is dropped"};
    // Opened as the writer opens it, by the same trust rule, but without
    // O_CREAT: nothing is created, and a FIFO nobody reads fails at once.
    kestav::refusal why = kestav::refusal::none;
    const int fd = kestav::open_trusted(path, kestav::judge_path(path),
                                        O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY, 0, &why);
    if (fd >= 0) {
        ::close(fd);
        return {true, "exists, appended to"};
    }
    // Saved at once, because the calls below set errno again.
    const int err = errno;
    if (why != kestav::refusal::none) {
        return {false, std::string("refused: it ") + kestav::refusal_of(why).words +
                           ": every message is dropped"};
    }
    if (err == EISDIR) return {false, "a directory: every message is dropped"};
    // Opening a socket fails with ENXIO, and so does opening a FIFO for writing when it has no
    // reader, so the file's type has to tell them apart. A socket is not a failure here: it is
    // usable if something listens on it.
    if (struct stat st; err == ENXIO && ::stat(path, &st) == 0 && S_ISSOCK(st.st_mode)) {
        return {kestav::socket_listens(path),
                "a socket now: each line goes to it as a system logger record"};
    }
    if (err == ENXIO) return {false, "a FIFO nobody reads: every message is dropped"};
    if (err != ENOENT) {
        return {false, std::string("cannot be opened for appending (") + std::strerror(err) +
                           "): every message is dropped"};
    }
    std::string dir(path);
    // The file is missing, so the question becomes whether its directory lets one be created.
    // "x.log" gives ".", "/x.log" gives "/" (an empty string would name nothing), and "/a/b/x.log"
    // gives "/a/b".
    const auto slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    // Creating an entry takes both write and search permission. AT_EACCESS makes the check use the
    // effective IDs, as open does, where the default is the real ones.
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        const std::string why = errno == ENOENT
                                    ? kestav::warning_words(kestav::load_warning::missing_directory)
                                    : std::string(std::strerror(errno)) +
                                          ": every message is dropped";
        return {false, "directory " + quoted(dir) + " " + why};
    }
    return {true, "does not exist yet, created by the first message of this module"};
}

std::vector<std::string> open_directories(const char *path) {
    std::vector<std::string> found;
    kestav::directories_open_to_others(
        path,
        [](const char *dir, void *data) {
            // The lambda captures nothing; the vector comes through the data pointer. Each name is
            // copied into a string, so the result does not depend on dir after the callback
            // returns.
            static_cast<std::vector<std::string> *>(data)->emplace_back(dir);
        },
        &found);
    return found;
}

std::string open_directory_warning(const std::string &dir) {
    return "directory " + quoted(dir) +
           " may be changed by others than root and the program's user: what they may have put "
           "or renamed there is refused (only root's and the program's user's links, FIFOs and "
           "sockets are used), and a directory writable by all without the sticky bit is "
           "refused whole";
}

std::string standard_output_warning() {
    return "no outputto: DEBUG and INFO lines go to standard output, which corrupts the "
           "protocol of a program whose standard output is a data channel (sftp-server, an "
           "inetd service, a filter in a pipeline, a CGI program); name a destination";
}

// Asks anew on each call, so the answer describes this moment and may differ from one taken
// earlier in the same report.
std::string receiver_text(kestav::destination d, const char *outputto) {
    return kestav::receiver_listens(d, outputto)
               ? "a logger listens"
               : "no logger it may send to listens now: lines fail until one does";
}

std::vector<std::string> list_items(const string_list *list) {
    std::vector<std::string> items;
    // A null list and an empty one both come back empty. A caller to whom the difference matters
    // has to test the pointer itself, as list_json does to print null for the one and [] for the
    // other.
    if (list == nullptr) return items;
    const int n = kestav::used_slots(*list);
    for (int i = 0; i < n; ++i) items.emplace_back(list->items[i]);
    return items;
}

std::string mode_text(const struct stat &st) {
    char buf[16];
    // The mask drops the file type and keeps the setuid, setgid and sticky bits with the
    // permissions: 0100640 prints as "0640" and 041777 as "1777".
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return buf;
}

std::string level_text(std::uint32_t level) {
    const char *name = kestav::level_name(level);
    return name ? std::string(name) + " (" + std::to_string(level) + ")"
                : std::to_string(level) + " (no name)";
}

// ---- the message test ---------------------------------------------------------

namespace {

// Why a message is not written. The functions below return an empty optional when their step lets
// the message pass. code is a string literal that reaches scripts through the JSON report, so
// changing one changes that output; explanation is for people.
struct drop_reason {
    const char *code;
    std::string explanation;
};

// The logging call's own first decisions, in its order; sets t.row when it
// finds the module's row.
std::optional<drop_reason> lookup_drop(const report &r, const test_query &q, test_result &t) {
    const kestav::found_row found = kestav::look_up(r.loads(), r.result.module_count, r.index,
                                                    c_str(q.module));
    switch (found.outcome) {
    case kestav::lookup::not_loaded:
        return drop_reason{"not_loaded", "the configuration does not load: logging is off"};
    case kestav::lookup::null_module:
        return drop_reason{"null_module", "a null module logs nothing"};
    case kestav::lookup::empty_table:
        return drop_reason{"no_module", "the configuration names no module"};
    case kestav::lookup::not_configured:
        return drop_reason{"module_not_configured", "no row is named like this module"};
    case kestav::lookup::found: break;
    }
    // Reached only when a row was found, since the other outcomes return above. run_test uses this
    // value as an index into r.rows, so it must not go on to the later steps after a drop here.
    t.row = found.row;
    return std::nullopt;
}

// Where the row sends a message of this level; a reason when that
// destination cannot take it.
std::optional<drop_reason> destination_drop(const module_entry &e, std::uint32_t level,
                                            test_result &t) {
    const kestav::destination d = kestav::destination_of(e);
    // Which standard stream is used depends on the level. This case returns before e.outputto is
    // copied into a string below, which matters because a row without a destination has a null
    // pointer there.
    if (const kestav::standard_stream *s = kestav::standard_stream_of(d, level)) {
        t.target = s->name;
        return std::nullopt;
    }
    const kestav::destination_kind &kind = kestav::kind_of(d);
    // Target and path are filled in before the checks, so a test that ends in a drop still shows
    // where the message would have gone.
    t.target = kind.code;
    t.path = e.outputto;
    if (kind.creates_file) {
        const file_state fs = probe_file(e.outputto);
        if (!fs.usable) {
            return drop_reason{"destination_unusable", "the destination file " + fs.text};
        }
        // Stays set even if the filters then drop the message, because run_test looks at the
        // destination before it asks them.
        t.file_created = true;
    }
    if (kind.listens && !kestav::receiver_listens(d, e.outputto)) {
        return drop_reason{"destination_unusable", std::string("at the ") + kind.words + " " +
                                                       receiver_text(d, e.outputto)};
    }
    return std::nullopt;
}

std::optional<drop_reason> filter_drop(const module_entry &e, const kestav::row_facts &facts,
                                       const test_query &q) {
    const char *threshold = kestav::level_name(e.level);
    // The message only borrows its strings from q, which outlives the call. A value missing from
    // the query becomes a null pointer, so the filter sees what a program passing null would give
    // it.
    const kestav::message call{.file = c_str(q.file),
                               .module = c_str(q.module),
                               .submodule = c_str(q.submodule),
                               .level = q.level};
    switch (kestav::filter_message(e, facts, call)) {
    case kestav::verdict::write: break;
    case kestav::verdict::below_threshold:
        return drop_reason{"below_threshold", "level " + level_text(q.level) +
                                                  " is below the threshold " +
                                                  (threshold ? threshold : "?") + " (" +
                                                  std::to_string(e.level) + ")"};
    case kestav::verdict::no_submodule:
        return drop_reason{"no_submodule", "the row has a sub-module list and the call gives none"};
    case kestav::verdict::empty_submodule_list:
        return drop_reason{"empty_submodule_list", "the row's sub-module list is empty"};
    case kestav::verdict::submodule_mismatch:
        return drop_reason{"submodule_mismatch", "no sub-module pattern of the row matches"};
    case kestav::verdict::empty_file_list:
        return drop_reason{"empty_file_list", "the row's file list is empty"};
    case kestav::verdict::file_mismatch:
        return drop_reason{"file_mismatch",
                           q.file ? "the source file is not in the row's file list (exact match)"
                                  : "a null source file matches no file list"};
    }
    return std::nullopt;
}

}  // namespace

test_result run_test(const report &r, const test_query &q) {
    test_result t;
    // The order decides which reason is reported, as the first drop ends the test: a message with
    // an unusable destination that would also be filtered out is reported as destination_unusable.
    // The lookup has to be first because the other two steps index the table with t.row.
    std::optional<drop_reason> dropped = lookup_drop(r, q, t);
    if (!dropped) dropped = destination_drop(r.rows[t.row], q.level, t);
    if (!dropped) dropped = filter_drop(r.rows[t.row], r.index.facts[t.row], q);
    if (dropped) {
        t.code = dropped->code;
        t.explanation = std::move(dropped->explanation);
        return t;
    }
    t.written = true;
    t.code = "written";
    const char *words = kestav::kind_of(kestav::destination_of(r.rows[t.row])).words;
    // A standard stream has no path, so its name is used. The parentheses build a std::string from
    // the space and the path first; words + " " alone would add two pointers and not compile.
    t.explanation = "written to " + (t.path.empty() ? t.target : words + (" " + t.path));
    return t;
}

}  // namespace check
