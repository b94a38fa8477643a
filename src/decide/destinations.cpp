// The kind of a row's destination.
#include "decide/destinations.h"

namespace kestav {

destination destination_of(const module_entry &entry) noexcept {
    // The bound also keeps the last row's null selects from being called; "/dev/stderr" fails rows
    // 0 and 1 and stops at i = 2.
    std::size_t i = 0;
    while (i + 1 < destination_kind_count && !destination_kinds[i].selects(entry.outputto)) ++i;
    return static_cast<destination>(i);
}

std::int32_t write_to_socket_in_place(destination d, const trusted_path &to, bool passes,
                                      const message &m) noexcept {
    const destination_writer w = kind_of(d).socket_in_place;
    // In the table only the file kind names such a writer; any other kind yields 0 and writes
    // nothing.
    return w != nullptr ? w(to, passes, m) : 0;
}

void settle_row(const module_entry &entry, row_facts &facts) noexcept {
    facts.kind = destination_of(entry);
    if (creates_file(facts.kind)) facts.flags |= row_facts::creates_file;
    if (has_writer(facts.kind)) {
        facts.trust = judge_path(destination_path(facts.kind, entry.outputto));
        // Set after the judgement, because that assignment replaces the whole trust record,
        // config_line included.
        facts.trust.config_line = facts.line_no;
    }
}

}  // namespace kestav
