// The two exported string functions on arbitrary text. Input layout: one byte
// for the list's count before the call (-2 to 21, so full and corrupt lists
// too), two bytes for the character strindex looks for (any 16-bit signed
// value), then the text.
#include "kestav.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

string_list list;
string_list before;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 3) return 0;
    const int count = data[0] % 24 - 2;
    const std::int32_t c = static_cast<std::int16_t>(data[1] | data[2] << 8);
    const std::string text(reinterpret_cast<const char *>(data + 3), size - 3);  // may hold NULs
    const char *s = text.c_str();
    const std::size_t len = std::strlen(s);

    const char *found = strindex(s, c);
    const void *expected = c >= 1 && c <= 255 ? std::memchr(s, c, len) : nullptr;
    check(found == expected);

    // Slots in use before the call hold a marker that must survive it.
    std::memset(&list, 0, sizeof list);
    for (int i = 0; i < count && i < KESTAV_MAX_STRINGS; ++i) {
        std::memset(list.items[i], 'Z', KESTAV_STRING_SIZE - 1);
    }
    list.count = count;
    std::memcpy(&before, &list, sizeof list);
    check(parse_strings(&list, s) == 0);

    if (count < 0 || count >= KESTAV_MAX_STRINGS) {
        check(std::memcmp(&list, &before, sizeof list) == 0);
        return 0;
    }
    check(std::memcmp(list.items, before.items, sizeof list.items[0] * count) == 0);

    // Items as the text defines them: split at every comma, cut to 255 characters.
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = std::string_view(s, len).find(',', start);
        items.push_back(std::string(s + start, (comma == std::string::npos ? len : comma) - start)
                            .substr(0, KESTAV_STRING_SIZE - 1));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    const std::size_t room = KESTAV_MAX_STRINGS - count;
    const std::size_t kept = items.size() < room ? items.size() : room;
    check(list.count == count + static_cast<int>(kept));
    for (std::size_t i = 0; i < kept; ++i) {
        const char *slot = list.items[count + i];
        check(std::strlen(slot) == items[i].size() && items[i] == slot);
        // Every byte after the name stays zero.
        for (std::size_t j = items[i].size(); j < KESTAV_STRING_SIZE; ++j) check(slot[j] == '\0');
    }
    for (int i = list.count; i < KESTAV_MAX_STRINGS; ++i) check(list.items[i][0] == '\0');
    return 0;
}
