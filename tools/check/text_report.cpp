// The plain-text report of kestav-check, for a person at a terminal.
#include "reports.h"

#include <cstdio>
#include <unistd.h>

namespace check {

namespace {

std::string destination_text(const module_entry &e) {
    const kestav::destination d = kestav::destination_of(e);
    const kestav::destination_kind &kind = kestav::kind_of(d);
    std::string out = kind.words;
    if (kestav::has_writer(d)) out += " " + quoted(e.outputto);
    if (kind.creates_file) out += " (" + probe_file(e.outputto).text + ")";
    return out;
}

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
    if (v.have_stat) {
        out += " (owner uid " + std::to_string(v.st.st_uid) + ", mode " + mode_text(v.st) + ")";
    }
    return out;
}

void print_verdict(std::FILE *out, const report &r) {
    std::fprintf(out, "%s\n", verdict_text(r).c_str());
    if (!r.verdict.refusal.empty()) {
        std::fprintf(out,
                     "  the library reads only regular files owned by its effective user (here uid "
                     "%u)"
                     " or root and not writable by others\n",
                     static_cast<unsigned>(::geteuid()));
        if (r.verdict.refusal == kestav::refusal_of(kestav::refusal::foreign_link).words) {
            std::fprintf(out, "  and follows a symbolic link only if the link is owned by that user"
                              " or root\n");
        }
    }
    if (r.path != kestav::config_path) {
        std::fprintf(out,
                     "  note: programs read only %s; this file is checked as if it were there\n",
                     kestav::config_path);
    }
}

void print_outcome(std::FILE *out, const report &r) {
    if (r.loads()) {
        std::fprintf(out, "result: loads, %d module row%s in use\n", r.result.module_count,
                     r.result.module_count == 1 ? "" : "s");
    } else {
        std::fprintf(out, "result: does not load: logging would be off for every module\n");
    }
}

}  // namespace

void print_text(std::FILE *out, const report &r) {
    print_verdict(out, r);
    if (r.analysed) {
        if (!r.verdict.opened) std::fprintf(out, "content (not used, the file is refused):\n");
        if (r.rec.lines.empty()) std::fprintf(out, "  (empty file: loads with no module)\n");
    }
    for (const line_event &e : r.rec.lines) {
        std::string where = "line " + std::to_string(e.line_no);
        if (e.piece > 1) where += " piece " + std::to_string(e.piece);
        std::string what;
        switch (e.kind) {
        case line_kind::comment: what = "comment"; break;
        case line_kind::module:
            what = "module row " + std::to_string(e.row) + " " + quoted(r.rows[e.row].name);
            break;
        case line_kind::failure:
            what = "LOAD FAILS: " + failure_reason(r.rec.why, e, previous_of(r, &e));
            break;
        case line_kind::never_read: what = "never read (20 module rows are already loaded)"; break;
        }
        std::fprintf(out, "%-16s %s\n", where.c_str(), what.c_str());
        if (e.piece > 1) {
            std::fprintf(out,
                         "%16s   piece of an over-long line: read on its own after %d characters\n",
                         "", (e.piece - 1) * piece_size);
        }
        std::fprintf(out, "%16s   text: %s\n", "", quoted_cut(e.text, 100).c_str());
        for (const std::string &s : e.narration) std::fprintf(out, "%16s   %s\n", "", s.c_str());
        for (const std::string &n : setting_notes(e))
            std::fprintf(out, "%16s   note: %s\n", "", n.c_str());
    }
    if (const line_event *f = failure_line(r)) {
        std::fprintf(out, "failure at line %d: %s\n", f->line_no,
                     failure_reason(r.rec.why, *f, previous_of(r, f)).c_str());
    }
    if (r.loads()) {
        for (int i = 0; i < r.result.module_count; ++i) {
            const module_entry &e = r.rows[i];
            std::fprintf(out, "module row %d: %s\n", i, quoted(e.name).c_str());
            for (const std::string &n : name_notes(e.name))
                std::fprintf(out, "  note: %s\n", n.c_str());
            const int first = kestav::find_module(r.index, r.rows, e.name);
            if (first != i) std::fprintf(out, "  never used: row %d has the same name\n", first);
            std::fprintf(out, "  destination: %s\n", destination_text(e).c_str());
            std::fprintf(out, "  threshold:   %s\n",
                         e.level ? level_text(e.level).c_str() : "none (every level passes)");
            std::fprintf(out, "  sub-modules: %s\n",
                         list_text(e.modules, "any (no filter)").c_str());
            std::fprintf(out, "  files:       %s\n", list_text(e.files, "any (no filter)").c_str());
        }
    }
    print_outcome(out, r);
}

void print_test_text(std::FILE *out, const report &r, const test_query &q, const test_result &t) {
    print_verdict(out, r);
    print_outcome(out, r);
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
