// The JSON report of kestav-check, for scripts. The document is built with
// nlohmann::json in a fixed member order, and laid out so that a line-based
// tool or a diff can read it too: the top level and its arrays one item per
// line, everything deeper on one line.
#include "reports.h"

#include "line/line_text.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <unistd.h>

namespace check {

namespace {

using json = nlohmann::ordered_json;

// ---- codes ------------------------------------------------------------------

const char *failure_code(failure w) {
    // There is no default label, so a compiler that warns about unhandled enumerators can point at
    // a newly added one.
    switch (w) {
    case failure::none: return "none";
    case failure::no_equals: return "no_equals";
    case failure::space_after_equals: return "space_after_equals";
    case failure::name_too_long: return "name_too_long";
    case failure::no_memory: return "no_memory";
    }
    return "unknown";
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

// ---- the document -------------------------------------------------------------

json or_null(const std::string &s) { return s.empty() ? json(nullptr) : json(s); }
// A present but empty string stays "" here, while the std::string overload turns an empty one into
// null.
json or_null(const std::optional<std::string> &s) { return s ? json(*s) : json(nullptr); }
// The null test has to come first, because making a JSON string from a null char pointer is
// undefined.
json or_null(const char *s) { return s ? json(s) : json(nullptr); }
// Row 0 is a real row, so only negative numbers become null.
json or_null_row(int row) { return row >= 0 ? json(row) : json(nullptr); }

json verdict_json(const report &r) {
    const file_verdict &v = r.verdict;
    json o = {{"accepted", v.opened},
              {"exists", v.exists},
              {"refusal", or_null(v.refusal)},
              {"refusal_code",
               v.refusal.empty() ? json(nullptr) : json(kestav::refusal_of(v.why).code)},
              {"open_error", or_null(v.open_error)}};
    if (v.have_stat) {
        o["owner_uid"] = v.st.st_uid;
        o["group_gid"] = v.st.st_gid;
        o["mode"] = mode_text(v.st);
        o["links"] = v.st.st_nlink;
    }
    o["open_directories"] = open_directories(r.path.c_str());
    o["effective_uid"] = ::geteuid();
    o["effective_gid"] = ::getegid();
    return o;
}

json failure_json(const report &r) {
    // The nullptr converts to a JSON null, so the "failure" member is present even when no line
    // failed.
    if (!r.failed_line) return nullptr;
    const line_event &f = *r.failed_line;
    return {{"line", f.line_no},
            {"piece", f.piece},
            {"code", failure_code(r.why)},
            {"reason", failure_reason(r.why, f, r.before_failed ? &*r.before_failed : nullptr)}};
}

json rest_json(const report &r) {
    if (!r.rest) return nullptr;
    return {{"line", r.rest->line_no}, {"bytes", r.rest->bytes}};
}

json line_json(const line_event &e) {
    // Starting from an explicit array gives [] for a line without settings; a default-made value
    // would be null.
    json settings = json::array();
    for (const setting &s : e.settings) settings.push_back({{"key", s.key}, {"value", s.value}});
    return {{"line", e.line_no},
            {"piece", e.piece},
            {"kind", kind_code(e.kind)},
            {"row", or_null_row(e.row)},
            {"text", e.text},
            {"ignored", e.ignored ? json(*e.ignored) : json(nullptr)},
            {"diagnostics", e.diagnostics},
            {"malformed", e.malformed},
            {"settings", settings},
            {"notes", setting_notes(e)}};
}

json destination_json(const module_entry &e) {
    const kestav::destination kind_of_row = kestav::destination_of(e);
    const kestav::destination_kind &kind = kestav::kind_of(kind_of_row);
    json d = {{"kind", kind.code}};
    if (e.outputto != nullptr) d["outputto"] = e.outputto;
    else d["warning"] = standard_output_warning();
    if (kestav::has_writer(kestav::destination_of(e))) {
        d["open_directories"] = open_directories(e.outputto);
    }
    if (kind.creates_file) {
        const file_state fs = probe_file(e.outputto);
        d["usable"] = fs.usable;
        d["state"] = fs.text;
    }
    if (kind.listens) {
        d["listening"] = kestav::receiver_listens(kind_of_row, e.outputto);
        d["state"] = receiver_text(kind_of_row, e.outputto);
    }
    return d;
}

json list_json(const string_list *l) { return l ? json(list_items(l)) : json(nullptr); }

json module_json(const report &r, int i) {
    const module_entry &e = r.rows[i];
    // The record's threshold, which the decisions read.
    const std::uint32_t threshold = r.index.facts[i].threshold;
    return {{"row", i},
            {"name", e.name},
            {"name_notes", name_notes(e.name)},
            {"used", kestav::find_module(r.index, e.name) == i},
            {"destination", destination_json(e)},
            {"threshold", {{"level", threshold}, {"name", or_null(kestav::level_name(threshold))}}},
            {"modules", list_json(e.modules)},
            {"files", list_json(e.files)}};
}

json test_json(const test_query &q, const test_result &t) {
    return {{"module", or_null(q.module)},
            {"submodule", or_null(q.submodule)},
            {"file", or_null(q.file)},
            {"level", q.level},
            {"level_name", or_null(kestav::level_name(q.level))},
            {"row", or_null_row(t.row)},
            {"written", t.written},
            {"code", t.code},
            {"target", or_null(t.target)},
            {"path", or_null(t.path)},
            {"file_created", t.file_created},
            {"explanation", t.explanation}};
}

// ---- writing it ---------------------------------------------------------------

// Length of the text at the start of [p, p + n) that a log line shows as it
// is (line_text.h): valid UTF-8 but the C1 controls, no control character
// but the tab, no DEL.
std::size_t plain_run(const char *p, std::size_t n) {
    return static_cast<std::size_t>(kestav::rule::next(p, p + n) - p);
}

// What a line shows as "\xNN" is written as \u00XX, so no byte reaches a
// terminal raw and the report stays valid JSON whatever the file holds: a C1
// control (U+0080 to U+009F) as its code point, a byte that is not UTF-8 as
// the code point of the same number, as a control character or DEL is.
void put_string(std::string &out, const std::string &s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        if (const std::size_t n = plain_run(s.data() + i, s.size() - i)) {
            const std::string quoted =
                json(s.substr(i, n)).dump(-1, ' ', false, json::error_handler_t::replace);
            out.append(quoted, 1, quoted.size() - 2);
            i += n;
            continue;
        }
        auto b = static_cast<unsigned char>(s[i]);
        const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
        const bool c1 = b == 0xc2 && next >= 0x80 && next < 0xa0;
        if (c1) b = next;
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\u%04x", b);
        out += esc;
        i += c1 ? 2 : 1;
    }
    out += '"';
}

// Recurses through objects and arrays itself instead of calling dump() on the whole value, because
// dump() would throw on a string that is not valid UTF-8. Only numbers, booleans and null reach
// dump() directly.
void put_inline(std::string &out, const json &v) {
    if (v.is_string()) {
        put_string(out, v.get_ref<const std::string &>());
    } else if (v.is_object()) {
        out += '{';
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it != v.begin()) out += ", ";
            put_string(out, it.key());
            out += ": ";
            put_inline(out, it.value());
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it != v.begin()) out += ", ";
            put_inline(out, *it);
        }
        out += ']';
    } else {
        out += v.dump();
    }
}

// One top-level member: arrays one item per line, everything deeper on one line.
std::string member(const char *key, const json &v, bool first = false) {
    // The separator goes in front of a member, so nobody has to know which one is last. Exactly
    // one call, the first, may pass first = true, since that opens the top-level object.
    std::string out = first ? "{\n  " : ",\n  ";
    put_string(out, key);
    out += ": ";
    // An empty array takes the inline path and is written as [] on the member's own line.
    if (v.is_array() && !v.empty()) {
        out += '[';
        for (auto item = v.begin(); item != v.end(); ++item) {
            out += item == v.begin() ? "\n    " : ",\n    ";
            put_inline(out, *item);
        }
        out += "\n  ]";
    } else {
        put_inline(out, v);
    }
    return out;
}

void put(std::FILE *out, const std::string &text) { std::fwrite(text.data(), 1, text.size(), out); }

}  // namespace

// The lines come before what the load made of them: the report is written
// while the file is read.
void json_report::judged(const report &r) {
    // Leaves the "lines" array open: line() adds its items and finish() closes it, so the calls
    // must come in that order.
    put(out_, member("file", r.path, true) +
                  member("is_library_path", r.path == kestav::config_path) +
                  member("verdict", verdict_json(r)) + ",\n  \"lines\": [");
}

void json_report::line(const line_event &e, const line_event *) {
    // Only the first item goes without a comma; the count also tells finish() whether anything was
    // written.
    std::string text = lines_++ == 0 ? "\n    " : ",\n    ";
    put_inline(text, line_json(e));
    put(out_, text);
}

void json_report::finish(const report &r) {
    json modules = json::array();
    // A file that does not load reports no modules, whatever count the result holds, so
    // "module_count" and "modules" always agree.
    const int rows = r.loads() ? r.result.module_count : 0;
    for (int i = 0; i < rows; ++i) modules.push_back(module_json(r, i));
    // With no lines the bracket closes at once, giving "lines": []; otherwise it goes on a line of
    // its own.
    std::string text = lines_ == 0 ? "]" : "\n  ]";
    text += member("never_read_rest", rest_json(r)) + member("loads", r.loads()) +
            member("logging_off", !r.loads()) + member("module_count", rows) +
            member("failure", failure_json(r)) + member("modules", modules);
    // The "test" member exists only when a query was given. It is worked out here because it needs
    // the finished report.
    if (q_ != nullptr) text += member("test", test_json(*q_, run_test(r, *q_)));
    put(out_, text + "\n}\n");
}

}  // namespace check
