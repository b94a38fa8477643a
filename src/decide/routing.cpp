// The decisions of the logging call: filters and the load-time lookup index.
#include "decide/routing.h"

#include "table/module_table.h"

#include <cstring>
#include <type_traits>

namespace kestav {

constinit published_index g_published_index;

verdict filter_message(const module_entry &entry, const row_facts &facts,
                       const message &m) noexcept {
    return apply_filters(table_row{entry, facts}, m);
}

found_row look_up(bool loaded, int module_count, const module_index &index,
                  const char *module) noexcept {
    if (!loaded) return {lookup::not_loaded, -1};
    if (module == nullptr) return {lookup::null_module, -1};
    if (module_count < 1) return {lookup::empty_table, -1};
    const int row = find_module(index, module);
    return {row < 0 ? lookup::not_configured : lookup::found, row};
}

static void add_to_sieve(list_sieve &sieve, const string_list *list, bool patterns) noexcept {
    const auto add = [](std::uint64_t(&set)[4], unsigned bit) {
        set[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    };
    const int n = used_slots(*list);
    for (int i = 0; i < n; ++i) {
        const auto first = static_cast<unsigned char>(list->items[i][0]);
        const auto second = static_cast<unsigned char>(list->items[i][1]);
        if (patterns && first == '*' && second == '\0') {
            for (auto &word : sieve.open_after) word = ~std::uint64_t{0};
        } else if (first == '\0' || (patterns && second == '*' && list->items[i][2] == '\0')) {
            add(sieve.open_after, first);
        } else {
            add(sieve.pairs, list_sieve::pair(first, second));
        }
    }
}

// The row's list into the index's list text; false when it does not fit, or
// when an item has no terminator in its slot.
static bool copy_list(module_index &index, list_copy &to, const string_list &list) noexcept {
    const int n = used_slots(list);
    for (int i = 0; i < n; ++i) {
        const std::size_t length = strnlen(list.items[i], KESTAV_STRING_SIZE);
        // The text's last byte stays NUL.
        if (length == KESTAV_STRING_SIZE || index.list_text_used + length + 1 >= list_text_size) {
            return false;
        }
        to.start[i] = static_cast<std::uint16_t>(index.list_text_used);
        std::memcpy(index.list_text + index.list_text_used, list.items[i], length + 1);
        index.list_text_used += static_cast<std::uint32_t>(length + 1);
    }
    to.count = static_cast<std::uint8_t>(n > 0 ? n : 0);
    return true;
}

void build_index(module_index &index, const module_entry *rows, const row_facts *parsed,
                 int count) noexcept {
    // Zero is every field's default; not an assignment, which would build
    // the large index on the stack first.
    std::memset(static_cast<void *>(&index), 0, sizeof index);
    if (count > KESTAV_MAX_MODULES) count = KESTAV_MAX_MODULES;
    for (int i = 0; i < count; ++i) {
        index.by_first[static_cast<unsigned char>(rows[i].name[0])] |= 1u << i;
        std::memcpy(index.name[i], rows[i].name, KESTAV_NAME_SIZE - 1);
        // The record as the load completed it; the index adds what its lists show.
        row_facts &facts = index.facts[i];
        facts = parsed[i];
        if (rows[i].modules != nullptr) {
            facts.flags |= row_facts::has_submodule_list;
            add_to_sieve(index.submodules[i], rows[i].modules, true);
            if (!copy_list(index, index.submodule_list[i], *rows[i].modules)) {
                facts.flags |= row_facts::lists_elsewhere;
            }
        }
        if (rows[i].files != nullptr) {
            facts.flags |= row_facts::has_file_list;
            add_to_sieve(index.files[i], rows[i].files, false);
            if (!copy_list(index, index.file_list[i], *rows[i].files)) {
                facts.flags |= row_facts::lists_elsewhere;
            }
        }
    }
}

bool any_item_matches(const module_index &index, const list_copy &list, const char *name,
                      bool patterns) noexcept {
    const unsigned n = acquire_load(list.count);
    // Bounded also by the slots: in an index being rewritten the count may
    // belong to another list.
    for (unsigned i = 0; i < n && i < KESTAV_MAX_STRINGS; ++i) {
        const char *item = index.list_text + acquire_load(list.start[i]);
        if (patterns ? pattern_matches<index_read>(item, name)
                     : same_text<index_read>(item, name)) {
            return true;
        }
    }
    return false;
}

index_decision decide_by_index(const module_index &index, const message &m) noexcept {
    const int row = find_module(index, m.module);
    if (row < 0) return {by_index::dropped, -1};
    return {decide_for_row(index, row, m), row};
}

// Field by field, each store an atomic release, so that a reader that sees
// it also sees the new `started` (rule 4 in state.h).
template <typename T>
static void store_one(T &to, T v) noexcept {
    __atomic_store(&to, &v, __ATOMIC_RELEASE);
}

template <typename T, std::size_t N>
static void store_all(T (&to)[N], const T (&from)[N]) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
        if constexpr (std::is_array_v<T>) {
            store_all(to[i], from[i]);
        } else {
            store_one(to[i], from[i]);
        }
    }
}

static void store_sieves(list_sieve (&to)[KESTAV_MAX_MODULES],
                         const list_sieve (&from)[KESTAV_MAX_MODULES]) noexcept {
    for (int i = 0; i < KESTAV_MAX_MODULES; ++i) {
        store_all(to[i].open_after, from[i].open_after);
        store_all(to[i].pairs, from[i].pairs);
    }
}

static void store_lists(list_copy (&to)[KESTAV_MAX_MODULES],
                        const list_copy (&from)[KESTAV_MAX_MODULES]) noexcept {
    for (int i = 0; i < KESTAV_MAX_MODULES; ++i) {
        store_all(to[i].start, from[i].start);
        store_one(to[i].count, from[i].count);
    }
}

// Every field by name: a field added to row_facts or path_trust and not
// stored here fails to compile (the bindings name each field once).
static void store_facts(row_facts (&to)[KESTAV_MAX_MODULES],
                        const row_facts (&from)[KESTAV_MAX_MODULES]) noexcept {
    for (int i = 0; i < KESTAV_MAX_MODULES; ++i) {
        auto &[threshold, kind, flags, trust, line_no] = to[i];
        const auto &[how, directory_owner, last_class, config_line, kept_slot,
                     kept_generation] = from[i].trust;
        store_one(threshold, from[i].threshold);
        store_one(kind, from[i].kind);
        store_one(flags, from[i].flags);
        store_one(trust.how, how);
        store_one(trust.directory_owner, directory_owner);
        store_one(trust.last_class, last_class);
        store_one(trust.config_line, config_line);
        store_one(trust.kept_slot, kept_slot);
        store_one(trust.kept_generation, kept_generation);
        store_one(line_no, from[i].line_no);
    }
}

void published_index::publish(const module_index &fresh) noexcept {
    const std::uint64_t generation = started_.load(std::memory_order_relaxed) + 1;
    started_.store(generation, std::memory_order_relaxed);
    module_index &to = index_;
    store_all(to.by_first, fresh.by_first);
    store_all(to.name, fresh.name);
    store_facts(to.facts, fresh.facts);
    store_sieves(to.submodules, fresh.submodules);
    store_sieves(to.files, fresh.files);
    store_lists(to.submodule_list, fresh.submodule_list);
    store_lists(to.file_list, fresh.file_list);
    // Only the text in use: the items of a whole index all lie in it, and a
    // racing read of what lies beyond ends at the text's last byte.
    for (std::uint32_t i = 0; i < fresh.list_text_used; ++i) {
        store_one(to.list_text[i], fresh.list_text[i]);
    }
    store_one(to.list_text_used, fresh.list_text_used);
    finished_.store(generation, std::memory_order_release);
}

}  // namespace kestav
