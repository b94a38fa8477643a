// The decisions of the logging call: filters and the load-time lookup index.
#include "routing.h"

#include "module_table.h"

#include <cstring>
#include <type_traits>

namespace kestav {

// Decides whether a message is written and prepares the index that lets the logging call decide
// quickly. look_up finds the module's row and filter_message applies that row's filters. At load,
// build_index copies the rows' facts into a fresh index and condenses their lists into sieves;
// publish then copies that index over the shared one while readers may be using it. Readers detect
// an overlap by comparing generation numbers, so the order of the stores in publish matters.
constinit published_index g_published_index;

// Byte loops rather than strlen and strcmp: the names are short, and each
// loop stops at the first difference without reading on.

// An item ending in '*' matches every name that begins with the text before
// the '*'; any other item matches only itself.
static bool submodule_matches(const char *pattern, const char *submodule) noexcept {
    for (std::size_t i = 0;; ++i) {
        // Tested before the bytes are compared, so "net*" matches "net" as well as "network". A
        // '*' elsewhere is an ordinary character: "n*t" matches only itself.
        if (pattern[i] == '*' && pattern[i + 1] == '\0') return true;
        if (pattern[i] != submodule[i]) return false;
        if (pattern[i] == '\0') return true;
    }
}

static bool same_text(const char *a, const char *b) noexcept {
    for (std::size_t i = 0;; ++i) {
        if (a[i] != b[i]) return false;
        if (a[i] == '\0') return true;
    }
}

// The first filter that fails gives the verdict. A null list sets no restriction, while a list
// without items rejects every message.
verdict filter_message(const module_entry &entry, const char *submodule, const char *file,
                       std::uint32_t level) noexcept {
    if (level < entry.level) return verdict::below_threshold;
    if (const string_list *patterns = entry.modules) {
        if (submodule == nullptr) return verdict::no_submodule;
        const int n = used_slots(*patterns);
        if (n <= 0) return verdict::empty_submodule_list;
        int i = 0;
        while (i < n && !submodule_matches(patterns->items[i], submodule)) ++i;
        if (i == n) return verdict::submodule_mismatch;
    }
    if (const string_list *files = entry.files) {
        const int n = used_slots(*files);
        if (n <= 0) return verdict::empty_file_list;
        // Checked after the empty list, unlike the sub-module above: a null file with an empty
        // list gives empty_file_list, a null sub-module with an empty list gives no_submodule.
        if (file == nullptr) return verdict::file_mismatch;
        int i = 0;
        while (i < n && !same_text(files->items[i], file)) ++i;
        if (i == n) return verdict::file_mismatch;
    }
    return verdict::write;
}

found_row look_up(bool loaded, int module_count, const module_index &index,
                  const module_entry *rows, const char *module) noexcept {
    if (!loaded) return {lookup::not_loaded, -1};
    // Must come before find_module, which reads the name's first byte.
    if (module == nullptr) return {lookup::null_module, -1};
    if (module_count < 1) return {lookup::empty_table, -1};
    const int row = find_module(index, rows, module);
    return {row < 0 ? lookup::not_configured : lookup::found, row};
}

// The sieve may let through a name that no item matches, but must never reject one that an item
// does, or messages would be lost.
static void add_to_sieve(list_sieve &sieve, const string_list *list, bool patterns) noexcept {
    const auto add = [](std::uint64_t(&set)[4], unsigned bit) {
        // The 256 bits lie in four words: bit 183 is bit 55 of word 2.
        set[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    };
    const int n = used_slots(*list);
    for (int i = 0; i < n; ++i) {
        const auto first = static_cast<unsigned char>(list->items[i][0]);
        const auto second = static_cast<unsigned char>(list->items[i][1]);
        if (patterns && first == '*' && second == '\0') {
            // A lone "*" matches every name, the empty one included, so all first bytes are
            // opened.
            for (auto &word : sieve.open_after) word = ~std::uint64_t{0};
        } else if (first == '\0' || (patterns && second == '*' && list->items[i][2] == '\0')) {
            // After "x*" the second byte is free, so only the first can be recorded. An empty item
            // sets bit 0, which only the empty name reaches.
            add(sieve.open_after, first);
        } else {
            // "net" and "net*" both record 'n' and 'e': (110 * 31 + 101) & 255 = 183.
            add(sieve.pairs, list_sieve::pair(first, second));
        }
    }
}

void build_index(module_index &index, const module_entry *rows, int count) noexcept {
    // The bits below are only ever added, and each name's last byte is never copied, so both rely
    // on this clearing.
    std::memset(&index, 0, sizeof index);
    if (count > KESTAV_MAX_MODULES) count = KESTAV_MAX_MODULES;
    for (int i = 0; i < count; ++i) {
        // Rows sharing a first byte share a mask: rows 0 and 3 give 9. Duplicate names all stay
        // in, and find_module takes the lowest bit first.
        index.by_first[static_cast<unsigned char>(rows[i].name[0])] |= 1u << i;
        std::memcpy(index.name[i], rows[i].name, KESTAV_NAME_SIZE - 1);
        index.level[i] = rows[i].level;
        index.kind[i] = destination_of(rows[i]);
        if (rows[i].modules != nullptr) {
            // Tells an empty list, whose sieve admits nothing, from no list at all.
            index.lists[i] |= module_index::has_submodule_list;
            add_to_sieve(index.submodules[i], rows[i].modules, true);
        }
        if (rows[i].files != nullptr) {
            index.lists[i] |= module_index::has_file_list;
            add_to_sieve(index.files[i], rows[i].files, false);
        }
    }
}

// Field by field, each store an atomic release, so that a reader that sees
// it also sees the new `started` (rule 4 in state.h).
template <typename T, std::size_t N>
static void store_all(T (&to)[N], const T (&from)[N]) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
        if constexpr (std::is_array_v<T>) {
            // Nested arrays are taken apart down to single elements, so each atomic store covers
            // one element.
            store_all(to[i], from[i]);
        } else {
            T v = from[i];
            __atomic_store(&to[i], &v, __ATOMIC_RELEASE);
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

void published_index::publish(const module_index &fresh) noexcept {
    // Relaxed is enough here, as only writers change this counter and the table's lock admits one
    // at a time.
    const std::uint64_t generation = started_.load(std::memory_order_relaxed) + 1;
    // Must precede the field stores: a reader that began at generation 5 and picks up a new field
    // then finds 6 here and discards its result.
    started_.store(generation, std::memory_order_relaxed);
    module_index &to = index_;
    // A field added to the index needs its own store here, or readers keep its old value.
    store_all(to.by_first, fresh.by_first);
    store_all(to.name, fresh.name);
    store_all(to.level, fresh.level);
    store_all(to.kind, fresh.kind);
    store_all(to.lists, fresh.lists);
    store_sieves(to.submodules, fresh.submodules);
    store_sieves(to.files, fresh.files);
    // Comes last, with release order, so that a reader who takes this number also sees every field
    // stored above.
    finished_.store(generation, std::memory_order_release);
}

}  // namespace kestav
