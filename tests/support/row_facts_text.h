// A row's record as a configuration case's rows file shows it, for the
// white-box tests (those that link the library's objects).
#pragma once

#include "harness.h"

#include "decide/destinations.h"
#include "decide/routing.h"
#include "table/row_facts.h"
#include "core/state.h"

#include "kestav.h"

#include <string>
#include <vector>

namespace kt {

// The kind's code, then each fact of the record that the exported row's
// columns do not already show and that differs from its default, as
// "|key=value": a parser that stores a wrong value shows in the case.
inline std::string row_facts_text(const module_entry &e, const kestav::row_facts &f) {
    std::string s = kestav::kind_of(f.kind).code;
    if (f.threshold != e.level) s += "|threshold=" + std::to_string(f.threshold);
    return s;
}

// The table in use with its published records, as table_text writes it: in
// a child that has initialised the library.
inline std::string loaded_table_text() {
    const kestav::module_index &index = kestav::g_published_index.index();
    const int count = kestav::g_state.module_count;
    std::vector<std::string> facts;
    for (int i = 0; i < count && i < KESTAV_MAX_MODULES; ++i) {
        facts.push_back(row_facts_text(g_allmodules[i], index.facts[i]));
    }
    return table_text(kestav::g_state.config_invalid == 0, g_allmodules, facts.data(), count);
}

}  // namespace kt
