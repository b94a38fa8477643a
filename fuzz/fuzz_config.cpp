// Arbitrary bytes as a configuration file, read by the loader's stream entry
// point into a private table, then the lookup, the filters and the line writer
// for the names it defined and a few fixed ones. Lines only ever go to
// /dev/null: the input decides the destinations, and it must not be able to
// create files.
#include "config/config_parser.h"
#include "config/config_trust.h"
#include "decide/destinations.h"
#include "line/line_text.h"
#include "table/module_table.h"
#include "decide/routing.h"
#include "sinks/descriptor_sink.h"
#include "sinks/stream_sink.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

struct quiet final : kestav::load_observer {
    void diagnostic(const char *) noexcept override {}
};

module_entry rows[KESTAV_MAX_MODULES];
kestav::row_facts records[KESTAV_MAX_MODULES];
int null_fd = -1;
std::FILE *null_stream = nullptr;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool terminated(const char *text, std::size_t size) {
    return std::memchr(text, '\0', size) != nullptr;
}

void check_list(const string_list *list) {
    if (list == nullptr) return;
    check(list->count >= 1 && list->count <= KESTAV_MAX_STRINGS);
    for (const auto &item : list->items) check(terminated(item, sizeof item));
}

// To the stream, or the descriptor when stream is null.
std::int32_t write_to(std::FILE *stream, const char *file, const char *module,
                      const char *submodule, std::uint32_t level, const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    const kestav::message m{file, 7, module, submodule, level, format, &args};
    const std::int32_t n = stream != nullptr ? kestav::write_to_stream(stream, m)
                                             : kestav::write_to_descriptor(null_fd, m);
    va_end(args);
    return n;
}

// The line's length as the format defines it: "[stamp] LEVEL:(file,7) module[.sub]: message\n".
// The bytes a caller's text takes in the line (the module's name, from the
// configuration, too): itself and what the line's rule adds to it.
std::size_t shown(const char *text) {
    const kestav::line_text t = kestav::measure(text);
    return t.span.len + t.grows;
}

std::size_t expected_length(const char *file, const char *module, const char *submodule,
                            std::uint32_t level, const char *message) {
    const char *name = kestav::level_name(level);
    return 1 + 19 + 2 + std::strlen(name ? name : "(null)") + 2 + shown(file ? file : "(null)") +
           1 + 1 + 2 + shown(module) + (submodule ? 1 + shown(submodule) : 0) + 2 + shown(message) +
           1;
}

void exercise(const kestav::module_index &index, int count, const char *module, int &writes) {
    const int row = kestav::find_module(index, module);
    int first = -1;
    for (int i = 0; i < count && first < 0; ++i) {
        if (std::strcmp(rows[i].name, module) == 0) first = i;
    }
    check(row == first);
    if (row < 0) return;
    const module_entry &entry = rows[row];
    // The index's copy of the row, which the logging call's quick drop test reads.
    const kestav::row_facts &facts = index.facts[row];
    check(std::strcmp(index.name[row], entry.name) == 0 && facts.threshold == entry.level &&
          facts.kind == kestav::destination_of(entry));
    const bool sub_list = facts.flags & kestav::row_facts::has_submodule_list;
    const bool file_list = facts.flags & kestav::row_facts::has_file_list;
    // Every row the loader makes has its lists in the index.
    check(!(facts.flags & kestav::row_facts::lists_elsewhere));
    check(sub_list == (entry.modules != nullptr) && file_list == (entry.files != nullptr));

    // Names near the list items, where a quick test is most likely to be wrong.
    std::vector<std::string> sub_names = {"", "tcp", "tcp.rx", "x"}, file_names = {"socket.c", "y"};
    for (int i = 0; entry.modules && i < entry.modules->count && i < 3; ++i) {
        std::string item = entry.modules->items[i];
        sub_names.push_back(item);
        sub_names.push_back(item + "q");
        if (!item.empty() && item.back() == '*')
            sub_names.push_back(item.substr(0, item.size() - 1));
    }
    for (int i = 0; entry.files && i < entry.files->count && i < 3; ++i) {
        file_names.push_back(entry.files->items[i]);
        file_names.push_back(std::string(entry.files->items[i]) + "q");
    }
    std::vector<const char *> subs = {nullptr}, files = {nullptr};
    for (const std::string &n : sub_names) subs.push_back(n.c_str());
    for (const std::string &n : file_names) files.push_back(n.c_str());

    for (const char *sub : subs) {
        for (const char *file : files) {
            for (std::uint32_t level = 0; level <= 5; ++level) {
                const kestav::message call{file, 7, module, sub, level, "f", nullptr};
                const kestav::verdict v = kestav::filter_message(entry, index.facts[row], call);
                // The sieves may let through what the filters drop, never the reverse.
                if (sub_list &&
                    (v == kestav::verdict::write || v == kestav::verdict::file_mismatch ||
                     v == kestav::verdict::empty_file_list)) {
                    check(index.submodules[row].may_match(sub));
                }
                if (file_list && v == kestav::verdict::write)
                    check(index.files[row].may_match(file));
                if (level < entry.level) check(v == kestav::verdict::below_threshold);
                if (entry.modules == nullptr && entry.files == nullptr && level >= entry.level) {
                    check(v == kestav::verdict::write);
                }
                // The index's whole decision is the table's.
                const kestav::index_decision d = kestav::decide_by_index(index, call);
                check(d.row == row);
                if (kestav::creates_file(kestav::destination_of(entry))) {
                    check(d.outcome == kestav::by_index::ask_table);
                } else {
                    check(d.outcome == (v == kestav::verdict::write ? kestav::by_index::written
                                                                    : kestav::by_index::dropped));
                }
                if (v != kestav::verdict::write || writes >= 8) continue;
                // Alternate between the two kinds of sink the logging call uses.
                std::FILE *const sink = (writes++ & 1) ? null_stream : nullptr;
                char message[KESTAV_NAME_SIZE + 16];
                std::snprintf(message, sizeof message, "%s=%u %%", entry.name, level);
                const std::int32_t n = write_to(sink, file, module, sub, level, "%s=%u %%",
                                                entry.name, level);
                check(n == static_cast<std::int32_t>(
                               expected_length(file, module, sub, level, message)));
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    null_stream = std::fopen("/dev/null", "w");
    return null_fd >= 0 && null_stream != nullptr ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;  // fmemopen refuses an empty buffer
    std::FILE *in = fmemopen(const_cast<std::uint8_t *>(data), size, "r");
    if (in == nullptr) return 0;
    quiet obs;
    const kestav::load_result r = kestav::load_stream(in, kestav::config_path, rows, records,
                                                      kestav::settle_row, obs);
    std::fclose(in);

    check(r.module_count >= 0 && r.module_count <= KESTAV_MAX_MODULES);
    // A failed load, and only a failed load here (a memory stream cannot
    // fail to read), has its one diagnostic line, naming a line read.
    char said[320];
    check(kestav::load_end_diagnostic(kestav::config_path, r, said, sizeof said) == !r.ok);
    if (!r.ok) {
        check(r.line_no >= 1 && said[0] == '\n');
        check(std::strchr(said + 1, '\n') == said + std::strlen(said) - 1);
    }
    for (const module_entry &row : rows) {
        check(terminated(row.name, sizeof row.name));
        check(row.level <= KESTAV_LEVEL_CRIT);
        check_list(row.modules);
        check_list(row.files);
    }

    if (r.ok) {
        kestav::module_index index{};
        kestav::build_index(index, rows, records, r.module_count);
        int writes = 0;
        for (int i = 0; i < r.module_count; ++i)
            exercise(index, r.module_count, rows[i].name, writes);
        for (const char *name : {"net", "ui", "", "a"})
            exercise(index, r.module_count, name, writes);
    }
    for (module_entry &row : rows) kestav::release_entry(row);
    return 0;
}
