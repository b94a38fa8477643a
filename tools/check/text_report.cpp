// The plain-text report of kestav-check, for a person at a terminal.
#include "reports.h"

#include <cstdio>
#include <unistd.h>

namespace check {

namespace {

// Words for where a row's messages go, followed by the quoted path and, for some kinds, the
// present state in brackets. Outputto is read only for kinds that have a writer, because a row may
// leave it null and a null pointer must not reach quoted().
std::string destination_text(const module_entry &e) {
    const kestav::destination d = kestav::destination_of(e);
    const kestav::destination_kind &kind = kestav::kind_of(d);
    std::string out = kind.words;
    // Appended piece by piece: g++ 12 warns (-Wrestrict) wrongly about a
    // literal + string temporary here at -O2.
    if (kestav::has_writer(d)) out.append(" ").append(quoted(e.outputto));
    // Probed while the report is being written, so this tells the state at that moment, for the
    // effective user.
    if (kind.creates_file) out.append(" (").append(probe_file(e.outputto).text).append(")");
    if (kind.listens) out.append(" (").append(receiver_text(d, e.outputto)).append(")");
    return out;
}

// A null list and an empty one mean opposite things: null is no filter and gives the caller's
// words, while an empty list lets nothing through. Items are quoted one by one, so a comma inside
// a name can't be taken for the separator.
std::string list_text(const string_list *list, const char *none) {
    if (list == nullptr) return none;
    const auto items = list_items(list);
    if (items.empty()) return "(empty list: every message is dropped)";
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + quoted(items[i]);
    return out;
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
    // Present for a refused file too, where it may describe the refused link.
    if (v.have_stat) {
        out += " (owner uid " + std::to_string(v.st.st_uid) + ", group gid " +
               std::to_string(v.st.st_gid) + ", mode " + mode_text(v.st);
        // Only regular files are checked, since a directory normally has a link count above 1
        // without any hard links made by a user.
        if (S_ISREG(v.st.st_mode) && v.st.st_nlink > 1)
            out += ", " + std::to_string(v.st.st_nlink) + " hard links";
        out += ")";
    }
    return out;
}

void print_verdict(std::FILE *out, const report &r) {
    std::fprintf(out, "%s\n", verdict_text(r).c_str());
    if (!r.verdict.refusal.empty()) {
        std::fprintf(out, "  why: %s\n", kestav::refusal_of(r.verdict.why).reason);
        std::fprintf(out,
                     "  judged for effective uid %u, gid %u; the content of a refused file is "
                     "not read\n",
                     static_cast<unsigned>(::geteuid()), static_cast<unsigned>(::getegid()));
    }
    // Printed whatever the verdict, so an accepted file can still carry warnings.
    for (const std::string &dir : open_directories(r.path.c_str()))
        std::fprintf(out, "  warning: %s\n", open_directory_warning(dir).c_str());
    // Compared as text, so another spelling of the same path also gets the note.
    if (r.path != kestav::config_path) {
        std::fprintf(out,
                     "  note: programs read only %s; this file is checked as if it were there\n",
                     kestav::config_path);
    }
}

// A refused or unopened file ends in the second branch as well, because loads() needs both an
// opened file and a successful load.
void print_outcome(std::FILE *out, const report &r) {
    if (r.loads()) {
        std::fprintf(out, "result: loads, %d module row%s in use\n", r.result.module_count,
                     r.result.module_count == 1 ? "" : "s");
    } else {
        std::fprintf(out, "result: does not load: logging would be off for every module\n");
    }
}

}  // namespace

void text_report::judged(const report &r) {
    // Kept for line(), which looks up row names in the report while the load is still running; the
    // report must therefore outlive those calls.
    r_ = &r;
    print_verdict(out_, r);
}

void text_report::line(const line_event &e, const line_event *previous) {
    std::string where = "line " + std::to_string(e.line_no);
    if (e.piece > 1) where += " piece " + std::to_string(e.piece);
    std::string what;
    switch (e.kind) {
    case line_kind::comment: what = "comment"; break;
    case line_kind::module:
        // The row must be filled in before its event arrives here, and e.row must be set, since it
        // starts at -1.
        what = "module row " + std::to_string(e.row) + " " + quoted(r_->rows[e.row].name);
        break;
    case line_kind::failure: what = "LOAD FAILS: " + failure_reason(e.why, e, previous); break;
    case line_kind::never_read:
        what = kestav::warning_words(kestav::load_warning::never_read);
        break;
    }
    std::fprintf(out_, "%-16s %s\n", where.c_str(), what.c_str());
    if (e.piece > 1) {
        // Piece 3, for example, starts after 2 * piece_size characters.
        std::fprintf(out_,
                     "%16s   piece of an over-long line: read on its own after %d characters\n", "",
                     (e.piece - 1) * piece_size);
    }
    std::fprintf(out_, "%16s   text: %s\n", "", quoted_cut(e.text, 100).c_str());
    if (e.ignored) {
        std::fprintf(out_,
                     "%16s   ignored after a NUL byte: %s (the library reads a line only up to its "
                     "first NUL)\n",
                     "", quoted_cut(*e.ignored, 100).c_str());
    }
    // Already worded and in the order things happened, so the event's diagnostics and settings are
    // not printed again from their own fields.
    for (const std::string &s : e.narration) std::fprintf(out_, "%16s   %s\n", "", s.c_str());
    for (const std::string &n : setting_notes(e))
        std::fprintf(out_, "%16s   note: %s\n", "", n.c_str());
}

void text_report::finish(const report &r) {
    // A refused file also has no events, so analysed is what tells it from an empty one.
    if (r.analysed && r.events == 0) std::fprintf(out_, "  (empty file: loads with no module)\n");
    if (r.rest) {
        std::fprintf(out_, "line %d onwards: never read, not listed (%lld more bytes)\n",
                     r.rest->line_no, r.rest->bytes);
    }
    if (r.failed_line) {
        const line_event &f = *r.failed_line;
        // The earlier line is passed as null when there is none, as when the first line fails.
        std::fprintf(
            out_, "failure at line %d: %s\n", f.line_no,
            failure_reason(r.why, f, r.before_failed ? &*r.before_failed : nullptr).c_str());
    }
    if (r.loads()) {
        for (int i = 0; i < r.result.module_count; ++i) {
            const module_entry &e = r.rows[i];
            std::fprintf(out_, "module row %d: %s\n", i, quoted(e.name).c_str());
            for (const std::string &n : name_notes(e.name))
                std::fprintf(out_, "  note: %s\n", n.c_str());
            // With the same name in rows 0 and 2, the lookup gives 0 for both, so row 2 is
            // reported as never used; its details still follow.
            const int first = kestav::find_module(r.index, e.name);
            if (first != i) std::fprintf(out_, "  never used: row %d has the same name\n", first);
            std::fprintf(out_, "  destination: %s\n", destination_text(e).c_str());
            if (e.outputto == nullptr)
                std::fprintf(out_, "  warning: %s\n", standard_output_warning().c_str());
            if (kestav::has_writer(kestav::destination_of(e))) {
                for (const std::string &dir : open_directories(e.outputto))
                    std::fprintf(out_, "  warning: %s\n", open_directory_warning(dir).c_str());
            }
            // Level 0 stands for no threshold. The temporary string lives until fprintf returns,
            // so its c_str() stays valid.
            std::fprintf(out_, "  threshold:   %s\n",
                         e.level ? level_text(e.level).c_str() : "none (every level passes)");
            std::fprintf(out_, "  sub-modules: %s\n",
                         list_text(e.modules, "any (no filter)").c_str());
            std::fprintf(out_, "  files:       %s\n",
                         list_text(e.files, "any (no filter)").c_str());
        }
    }
    print_outcome(out_, r);
}

// Prints the verdict here because judged() and line() do nothing for this presenter, and leaves
// out the line and row listings. The query is held by reference and must still exist at this
// point.
void test_text_report::finish(const report &r) {
    const test_query &q = q_;
    std::FILE *out = out_;
    const test_result t = run_test(r, q);

    print_verdict(out, r);
    print_outcome(out, r);
    // An argument not given shows as a bare (null), while a module really named that appears in
    // quotes.
    std::fprintf(out, "message: module %s, sub-module %s, file %s, level %s\n",
                 q.module ? quoted(*q.module).c_str() : "(null)",
                 q.submodule ? quoted(*q.submodule).c_str() : "(null)",
                 q.file ? quoted(*q.file).c_str() : "(null)", level_text(q.level).c_str());
    if (t.row >= 0) std::fprintf(out, "module row %d\n", t.row);
    std::fprintf(out, "%s: %s\n", t.written ? "WRITTEN" : "DROPPED", t.explanation.c_str());
    if (!t.written && t.file_created) {
        std::fprintf(out, "the file %s is still created: it is opened before the filters run\n",
                     quoted(t.path).c_str());
    }
}

}  // namespace check
