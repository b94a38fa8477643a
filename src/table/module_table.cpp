// The exported tables, level names, releasing a row and the name lists.
#include "table/module_table.h"

#include "kestav.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {

module_entry g_allmodules[KESTAV_MAX_MODULES];

const level_str g_levelstrs[4] = {
    {"DEBUG", 1},
    {"INFO", 2},
    {"ERROR", 3},
    {"CRIT", 4},
};

// The exported names only lead to the library's own functions: a host
// program may define a function of the same name, and the library's calls
// must not reach it.
KESTAV_API char *strindex(const char *text, std::int32_t c) { return kestav::find_byte(text, c); }

KESTAV_API std::int32_t parse_strings(string_list *list, const char *text) {
    // The base class writes diagnostics to stderr.
    struct to_stderr final : kestav::diagnostic_sink {};
    static to_stderr sink;
    return kestav::parse_strings_to(list, text, sink);
}

}  // extern "C"

static_assert(sizeof(string_list) == 5124);
static_assert(sizeof(module_entry) == 160);

namespace kestav {

char *find_byte(const char *text, std::int32_t c) noexcept {
    const auto wanted = static_cast<unsigned char>(c);
    if (text == nullptr || c != wanted || wanted == 0) {
        // No text, no byte of this value, or the terminator, which is never returned.
        return nullptr;
    }
    return const_cast<char *>(std::strchr(text, wanted));
}

void diagnostic_sink::diagnostic(const char *text) noexcept { std::fputs(text, stderr); }

std::int32_t parse_strings_to(string_list *list, const char *text, diagnostic_sink &obs) noexcept {
    if (list == nullptr || text == nullptr) return 0;
    for (;;) {
        // A full (or corrupt) list takes nothing: the slots are fixed.
        if (list->count < 0 || list->count >= KESTAV_MAX_STRINGS) return 0;
        const char *comma = find_byte(text, ',');
        std::size_t len = comma ? static_cast<std::size_t>(comma - text) : std::strlen(text);
        if (len > KESTAV_STRING_SIZE - 1) len = KESTAV_STRING_SIZE - 1;
        char *slot = list->items[list->count];
        std::memcpy(slot, text, len);
        std::memset(slot + len, 0, KESTAV_STRING_SIZE - len);
        ++list->count;
        if (comma == nullptr) return 0;
        if (list->count == KESTAV_MAX_STRINGS) {
            static constexpr char prefix[] =
                "\nparse_strings*** max strings reached! Ignoring from ";
            std::size_t rest = std::strlen(comma);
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
    entry.outputto = nullptr;
    entry.modules = nullptr;
    entry.files = nullptr;
}

}  // namespace kestav
