// The exported tables, name lists and the module lookup.
#include "internal.h"

#include <cstdlib>
#include <cstring>

extern "C" {

// Holds the module rows and level names, fills string lists from comma-separated text, and finds a
// row by module name through a hash index. The index stores row numbers, not names, so find_module
// must get the rows that build_index was given, with their names unchanged since. A changed name
// calls for a new build.
module_entry g_allmodules[KESTAV_MAX_MODULES];

// Values start at 1, which leaves 0 free to mean "no such level" in level_from_name and
// level_name.
const level_str g_levelstrs[4] = {
    {"DEBUG", 1},
    {"INFO", 2},
    {"ERROR", 3},
    {"CRIT", 4},
};

KESTAV_API char *strindex(const char *text, std::int32_t c) {
    // Narrowing alone would turn 300 into 44, a comma, so the comparison with the original value
    // rejects it.
    const auto wanted = static_cast<unsigned char>(c);
    if (c != wanted || wanted == 0) {
        // No byte has this value, and the terminator is never returned.
        return nullptr;
    }
    return const_cast<char *>(std::strchr(text, wanted));
}

KESTAV_API std::int32_t parse_strings(string_list *list, const char *text) {
    return kestav::parse_strings_to(list, text, kestav::stderr_observer());
}

}  // extern "C"

static_assert(sizeof(string_list) == 5124);
static_assert(sizeof(module_entry) == 160);

namespace kestav {

// Appends to what the list already holds. Empty items take slots too: "a,,b" adds "a", "" and "b",
// and "a," adds "a" and "".
std::int32_t parse_strings_to(string_list *list, const char *text, load_observer &obs) noexcept {
    if (list == nullptr || text == nullptr) return 0;
    for (;;) {
        // A full (or corrupt) list takes nothing: the slots are fixed.
        if (list->count < 0 || list->count >= KESTAV_MAX_STRINGS) return 0;
        const char *comma = strindex(text, ',');
        std::size_t len = comma ? static_cast<std::size_t>(comma - text) : std::strlen(text);
        // Cuts a long item to leave room for its terminator. The next item still starts after the
        // comma, so the cut bytes are dropped.
        if (len > KESTAV_STRING_SIZE - 1) len = KESTAV_STRING_SIZE - 1;
        char *slot = list->items[list->count];
        std::memcpy(slot, text, len);
        std::memset(slot + len, 0, KESTAV_STRING_SIZE - len);
        ++list->count;
        if (comma == nullptr) return 0;
        // Reached only when a comma follows the item that filled the last slot; a list that fits
        // exactly has returned above without a message.
        if (list->count == KESTAV_MAX_STRINGS) {
            static constexpr char prefix[] = "\nparse_strings*** max strings reached! Ignoring from ";
            std::size_t rest = std::strlen(comma);
            // The prefix's own terminator is counted in its sizeof, so one byte more makes room
            // for both the newline and the final NUL.
            char *msg = static_cast<char *>(std::malloc(sizeof prefix + rest + 1));
            if (msg != nullptr) {
                std::memcpy(msg, prefix, sizeof prefix - 1);
                std::memcpy(msg + sizeof prefix - 1, comma, rest);
                std::memcpy(msg + sizeof prefix - 1 + rest, "\n", 2);
                obs.diagnostic(msg);
                std::free(msg);
            } else {
                obs.diagnostic("\nparse_strings*** max strings reached!\n");
            }
            return 0;
        }
        text = comma + 1;
    }
}

std::uint32_t level_from_name(const char *name) noexcept {
    for (const level_str &row : g_levelstrs) {
        if (std::strcmp(row.name, name) == 0) return static_cast<std::uint32_t>(row.value);
    }
    return 0;
}

const char *level_name(std::uint32_t level) noexcept {
    if (level == 0) return nullptr;
    for (const level_str &row : g_levelstrs) {
        if (static_cast<std::uint32_t>(row.value) == level) return row.name;
    }
    return nullptr;
}

void release_entry(module_entry &entry) noexcept {
    std::free(entry.outputto);
    std::free(entry.modules);
    std::free(entry.files);
    // Cleared so that a second release of the same row frees nothing twice.
    entry.outputto = nullptr;
    entry.modules = nullptr;
    entry.files = nullptr;
}

// FNV-1a: module names are short, so a byte loop beats anything cleverer.
static std::uint32_t name_hash(const char *name) noexcept {
    std::uint32_t h = 2166136261u;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) {
        h = (h ^ *p) * 16777619u;
    }
    return h;
}

void build_index(module_index &index, const module_entry *rows, int count) noexcept {
    // Old hashes may stay, since a hash is read only where row1 is not 0.
    for (auto &r : index.row1) r = 0;
    if (count > KESTAV_MAX_MODULES) count = KESTAV_MAX_MODULES;
    for (int i = 0; i < count; ++i) {
        // Duplicates are left out so that the lowest row keeps the name.
        if (find_module(index, rows, rows[i].name) >= 0) continue;
        const std::uint32_t h = name_hash(rows[i].name);
        // The mask works as a remainder only while slots is a power of two.
        unsigned slot = h & (module_index::slots - 1);
        while (index.row1[slot] != 0) slot = (slot + 1) & (module_index::slots - 1);
        index.hash[slot] = h;
        // Stored plus one, because 0 marks a free slot: row 0 is kept as 1.
        index.row1[slot] = static_cast<std::uint8_t>(i + 1);
    }
}

// Probing stops at the first free slot, so the index must keep at least one free.
int find_module(const module_index &index, const module_entry *rows, const char *name) noexcept {
    const std::uint32_t h = name_hash(name);
    for (unsigned slot = h & (module_index::slots - 1); index.row1[slot] != 0;
         slot = (slot + 1) & (module_index::slots - 1)) {
        const int row = index.row1[slot] - 1;
        if (index.hash[slot] == h && std::strcmp(rows[row].name, name) == 0) return row;
    }
    return -1;
}

}  // namespace kestav
